"""A stdio MCP tool server for a generated MCP bundle, used for the preview and by MCP clients.

Usage: python -m sidecar.mcp_preview_server <bundle_dir>. One JSON-RPC message per line on
standard input, answers on standard output. Tools come from mcp_manifest.json; search tools read
the table named in api_config.json with psycopg2 when the CORVANE_DB_* settings reach a database.
The password comes only from CORVANE_DB_PASSWORD.
"""

import json
import os
import sys
from pathlib import Path

PROTOCOL_VERSION = "2024-11-05"


def _load(folder, name):
    try:
        return json.loads((folder / name).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}


def _search(endpoint, limit):
    import psycopg2
    from psycopg2 import sql

    conn = psycopg2.connect(
        host=os.environ.get("CORVANE_DB_HOST", "127.0.0.1"),
        port=int(os.environ.get("CORVANE_DB_PORT") or 5432),
        dbname=os.environ.get("CORVANE_DB_NAME", ""),
        user=os.environ.get("CORVANE_DB_USER", ""),
        password=os.environ.get("CORVANE_DB_PASSWORD", ""),
        connect_timeout=10,
    )
    # Only the columns the bundle serves, masked ones hidden, as every other answer shows them.
    columns = [c for c in endpoint.get("columns") or [] if c not in (endpoint.get("omitted") or [])]
    masked = set(endpoint.get("masked") or [])
    renames = endpoint.get("renames") or {}
    try:
        conn.set_session(readonly=True)
        with conn.cursor() as cur:
            cur.execute(
                sql.SQL("SELECT {} FROM {}.{} LIMIT %s").format(
                    sql.SQL(", ").join(map(sql.Identifier, columns)) if columns else sql.SQL("*"),
                    sql.Identifier(endpoint.get("schema") or "public"),
                    sql.Identifier(endpoint["table"]),
                ),
                (limit,),
            )
            names = [d[0] for d in cur.description]
            return [
                {renames.get(n, n): "****" if n in masked else v for n, v in zip(names, row)} for row in cur.fetchall()
            ]
    finally:
        conn.close()


def _call_tool(config, name, arguments):
    for e in config.get("endpoints") or []:
        if name == f"search_{e.get('path')}" and e.get("table"):
            limit = arguments.get("limit") if isinstance(arguments.get("limit"), int) else 10
            try:
                rows = _search(e, max(1, min(limit, 1000)))
            except Exception as err:  # the database is outside the preview's control
                return {"content": [{"type": "text", "text": f"query failed: {type(err).__name__}"}], "isError": True}
            return {"content": [{"type": "text", "text": json.dumps(rows, default=str)}]}
    return {"content": [{"type": "text", "text": f"tool {name} is not available in the preview"}], "isError": True}


def handle(message, manifest, config):
    """The answer to one message, or None for a notification."""
    if not isinstance(message, dict) or "id" not in message:
        return None
    mid, method, params = message.get("id"), message.get("method"), message.get("params") or {}
    if method == "initialize":
        result = {
            "protocolVersion": params.get("protocolVersion") or PROTOCOL_VERSION,
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": manifest.get("name") or "mcp-bundle", "version": manifest.get("version") or "1"},
        }
    elif method == "tools/list":
        result = {
            "tools": [
                {
                    "name": t.get("name"),
                    "description": t.get("description", ""),
                    "inputSchema": t.get("inputSchema") or {"type": "object"},
                }
                for t in manifest.get("tools") or []
            ]
        }
    elif method == "tools/call":
        result = _call_tool(config, params.get("name"), params.get("arguments") or {})
    elif method == "ping":
        result = {}
    else:
        return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": f"method not found: {method}"}}
    return {"jsonrpc": "2.0", "id": mid, "result": result}


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd()
    manifest, config = _load(folder, "mcp_manifest.json"), _load(folder, "api_config.json")
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            answer = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}}
        else:
            answer = handle(message, manifest, config)
        if answer is not None:
            sys.stdout.write(json.dumps(answer) + "\n")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
