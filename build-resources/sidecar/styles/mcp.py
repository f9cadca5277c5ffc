"""MCP: the tool manifest and tool server of an MCP bundle; the tool server reads through the preview
runtime."""

import json

from .common import JSON_NUMBERS_README, LIB_VERSION, fields
from .common import no_served, no_served_api, path_name, serves_any
from .json_schema import field_schema


def _row_schema(e):
    """The JSON Schema of one row a search answers: its fields as REST shows them."""
    shown = fields(e)
    return {
        "type": "object",
        "properties": {name: field_schema(e, c, k, a, n) for name, c, k, a, n in shown},
        "required": [name for name, *_ in shown],
    }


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
            # The tool's answer is the JSON text of a list of such rows (not sent in tools/list).
            "rowSchema": _row_schema(e),
        }
        for e in endpoints
        if e.get("table")
    ]
    return {"name": api_name, "version": LIB_VERSION, "tools": tools}


ID = "mcp"
# No server on a port: the client starts the tool server (mcp_server.py) on its standard streams.
SERVER = None
TOKEN_ROAD = 'a tool call\'s params "_meta": {"authorization": "Bearer <token>"}, or CORVANE_MCP_AUTHORIZATION'
README_NOTES = JSON_NUMBERS_README + "Each search tool's rows are described in mcp_manifest.json (rowSchema).\n"


def files(api_name, endpoints, policy, template):
    return {
        "mcp_manifest.json": json.dumps(mcp_manifest(api_name, endpoints), indent=2) + "\n",
        "mcp_server.py": template("mcp_server.py"),
    }


# The members of Style this style has nothing of its own for.
served = no_served
served_api = no_served_api
endpoint_name = path_name
check_endpoint = serves_any
