"""MCP: the tool manifest of an MCP bundle, whose tool server reads through the preview runtime."""

import json

from .common import LIB_VERSION, fields
from .json_schema import field_schema


def mcp_manifest(api_name, endpoints):
    tools = []
    for e in endpoints:
        tools.append(
            {
                "name": f"search_{e['path']}",
                "description": f"Search {e['path']}",
                "inputSchema": {
                    "type": "object",
                    "properties": {"limit": {"type": "integer", "minimum": 1, "maximum": 1000}},
                },
            }
        )
        if e["policy"] == "read_write":
            tools.append(
                {
                    "name": f"insert_{e['path']}",
                    "description": f"Insert into {e['path']}",
                    "inputSchema": {
                        "type": "object",
                        "properties": {name: field_schema(e, c, k, a, n) for name, c, k, a, n in fields(e)},
                    },
                }
            )
    return {"name": api_name, "version": LIB_VERSION, "tools": tools}


ID = "mcp"
# No server of its own: the client starts the tool server on its standard streams.
SERVER = None
HEALTH = None
TOKEN_ROAD = 'a tool call\'s params "_meta": {"authorization": "Bearer <token>"}, or CORVANE_MCP_AUTHORIZATION'
README_NOTES = ""


def files(api_name, endpoints, ruled, template):
    return {"mcp_manifest.json": json.dumps(mcp_manifest(api_name, endpoints), indent=2) + "\n"}
