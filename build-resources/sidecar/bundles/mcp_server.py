"""Tool server of a generated MCP bundle, for the preview and for MCP clients.

Usage: python3 mcp_server.py [--socket PATH]. One JSON-RPC message per line on standard input,
answers on standard output; with --socket the same lines on each connection to a Unix socket made
at PATH (owner only), so that the preview outlives the sidecar that started it and the next one
reaches it, its connections served as every style's are (handed to the processes that follow the
work). A line may be up to 1 MiB (MAX_REQUEST_BYTES); a longer one is answered with the JSON-RPC
error -32600 and its bytes dropped as they come. Tools come from mcp_manifest.json; search tools
read through the bundle's preview runtime, so the access rules, masks and database role hold as in
every other style. A call's token comes from its params' "_meta" "authorization" ("Bearer <jwt>"),
else from CORVANE_MCP_AUTHORIZATION. Settings as the preview_runtime package describes them; the
database is reached at the start, and a server that cannot reach it ends with exit code 3.
"""

import asyncio
import json
import os
import socket
import sys

import preview_runtime as rt
from preview_common import LineSplitter, TooLong, at_socket
from preview_runtime import entry
from preview_runtime.settings import MCP_AUTHORIZATION

PROTOCOL_VERSION = "2024-11-05"
DEFAULT_LIMIT = 10
# A request is a line of JSON-RPC; a longer one is refused and its bytes are not kept.
MAX_REQUEST_BYTES = 1024 * 1024


def _load(name):
    try:
        return json.loads((rt.HERE / name).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}


MANIFEST = _load("mcp_manifest.json")


def _text(value, error=False):
    out: dict = {"content": [{"type": "text", "text": value if isinstance(value, str) else json.dumps(value)}]}
    if error:
        out["isError"] = True
    return out


def _authorization(params):
    meta = params.get("_meta")
    given = meta.get("authorization") if isinstance(meta, dict) else None
    return given if isinstance(given, str) else MCP_AUTHORIZATION


async def _call_tool(name, arguments, authorization):
    for e in rt.endpoints():
        if name != f"search_{e.get('path')}" or not e.get("table"):
            continue
        limit = arguments.get("limit")
        limit = limit if isinstance(limit, int) and not isinstance(limit, bool) else DEFAULT_LIMIT
        try:
            rt.authorize(e, "search", authorization)
            rows = await rt.DB.rows(e, limit=max(1, min(limit, rt.MAX_LIMIT)))
            # Rows in the REST form: 64-bit integers and decimals as the text of their digits.
            return _text(rt.encode([rt.json_row(e, r) for r in rows]))
        except rt.ApiError as err:
            return _text(rt.encode({"error": {"code": err.code, "message": err.message}}), True)
        except Exception as err:  # the database is outside the preview's control
            rt.log(f"internal error: {type(err).__name__}: {err}")
            return _text({"error": {"code": "internal", "message": "internal error"}}, True)
    return _text(f"tool {name} is not available in the preview", True)


async def handle(message):
    """The answer to one message, or None for a notification."""
    if not isinstance(message, dict) or "id" not in message:
        return None
    mid, method, params = message.get("id"), message.get("method"), message.get("params")
    params = params if isinstance(params, dict) else {}
    if method == "initialize":
        result = {
            "protocolVersion": params.get("protocolVersion") or PROTOCOL_VERSION,
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": MANIFEST.get("name") or "mcp-bundle", "version": MANIFEST.get("version") or "1"},
        }
    elif method == "tools/list":
        result = {
            "tools": [
                {
                    "name": t.get("name"),
                    "description": t.get("description", ""),
                    "inputSchema": t.get("inputSchema") or {"type": "object"},
                }
                for t in MANIFEST.get("tools") or []
            ]
        }
    elif method == "tools/call":
        arguments = params.get("arguments") if isinstance(params.get("arguments"), dict) else {}
        result = await _call_tool(params.get("name"), arguments, _authorization(params))
    elif method == "ping":
        result = {}
    else:
        return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": f"method not found: {method}"}}
    return {"jsonrpc": "2.0", "id": mid, "result": result}


async def _answer_line(line):
    if isinstance(line, TooLong):
        message = f"request too large (over {MAX_REQUEST_BYTES} bytes)"
        return {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": message}}
    try:
        message = json.loads(line)
    except (ValueError, RecursionError):
        return {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}}
    return await handle(message)


async def serve_lines(read, write):
    """Answers each line that await read(n) brings (bytes, b"" at the end) with await write(bytes)."""
    lines = LineSplitter(MAX_REQUEST_BYTES)
    while True:
        chunk = await read(1 << 16)
        for line in lines.feed(chunk) if chunk else lines.end():
            answer = await _answer_line(line)
            if answer is not None:
                await write((json.dumps(answer) + "\n").encode("utf-8"))
        if not chunk:
            return


# ---- serving ---------------------------------------------------------------------------------


async def _serve_connection(sock):
    reader, writer = await asyncio.open_unix_connection(sock=sock)

    async def write(data):
        writer.write(data)
        await writer.drain()

    try:
        await serve_lines(reader.read, write)
    finally:
        writer.close()


def _serve_role(role):
    """The connections this process is given (accepted here or handed over), on its event loop."""

    async def main():
        loop = asyncio.get_running_loop()
        stopped = loop.create_future()
        running = set()

        async def serve_one(sock):
            try:
                await _serve_connection(sock)
            except OSError:
                pass  # the sidecar went away; the next one connects anew
            finally:
                role.closed()

        def adopt(sock):
            task = loop.create_task(serve_one(sock))
            running.add(task)
            task.add_done_callback(running.discard)

        def stop():
            if not stopped.done():
                stopped.set_result(None)

        role.start(loop, adopt, stop)
        await stopped
        # Let go: what this process serves finishes first.
        await asyncio.gather(*running, return_exceptions=True)

    asyncio.run(main())


def _socket_at(path):
    try:
        os.unlink(path)  # one left by a run that was killed
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mask = os.umask(0o177)
    try:
        at_socket(path, listener.bind)
    finally:
        os.umask(mask)
    listener.listen()
    listener.setblocking(False)
    return listener


def _serve_standard_streams(pool):
    """The one client that started this process, on its standard streams: no workers."""
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer

    async def main():
        loop = asyncio.get_running_loop()

        async def read(n):
            return await loop.run_in_executor(None, getattr(stdin, "read1", stdin.read), n)

        def put(data):
            stdout.write(data)
            stdout.flush()

        async def write(data):
            await loop.run_in_executor(None, put, data)

        await serve_lines(read, write)

    asyncio.run(main())
    return 0


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--socket":
        # Made once the database answered: the sidecar takes a socket that accepts for a start.
        return entry.serve_connections(lambda: ([_socket_at(args[1])], args[1]), _serve_role)
    return entry.run(_serve_standard_streams)


if __name__ == "__main__":
    sys.exit(main())
