"""MCP: the tool manifest of an MCP bundle, whose tool server reads through the preview runtime."""

import json

from .common import LIB_VERSION
from .common import no_served, no_served_api, path_name, serves_any


def mcp_manifest(api_name, endpoints):
    # Only the tools the tool server answers: a search of each table (a custom query has no table).
    tools = [
        {
            "name": f"search_{e['path']}",
            "description": f"Search {e['path']}",
            "inputSchema": {
                "type": "object",
                "properties": {"limit": {"type": "integer", "minimum": 1, "maximum": 1000}},
            },
        }
        for e in endpoints
        if e.get("table")
    ]
    return {"name": api_name, "version": LIB_VERSION, "tools": tools}


ID = "mcp"
# No server of its own: the client starts the tool server on its standard streams.
SERVER = None
HEALTH = None
TOKEN_ROAD = 'a tool call\'s params "_meta": {"authorization": "Bearer <token>"}, or CORVANE_MCP_AUTHORIZATION'
README_NOTES = ""


def files(api_name, endpoints, policy, template):
    return {"mcp_manifest.json": json.dumps(mcp_manifest(api_name, endpoints), indent=2) + "\n"}


# The members of Style this style has nothing of its own for.
served = no_served
served_api = no_served_api
endpoint_name = path_name
check_endpoint = serves_any
