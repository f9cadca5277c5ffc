"""A stdio MCP tool server for a generated MCP bundle, used for the preview and by MCP clients.

Usage: python -m sidecar.mcp_preview_server <bundle_dir> [--socket PATH]. One JSON-RPC message per
line on standard input, answers on standard output; with --socket the same lines on each connection
to a Unix socket made at PATH (owner only), so that the preview outlives the sidecar that started
it and the next one reaches it. A line may be up to 1 MiB (MAX_REQUEST_BYTES); a longer one is
answered with the JSON-RPC error -32600 and its bytes dropped as they come. Tools come from
mcp_manifest.json; search tools read through the bundle's own preview runtime, so the access rules,
masks and database role hold as in every other style. A call's token comes from its params'
"_meta" "authorization" ("Bearer <jwt>"), else from CORVANE_MCP_AUTHORIZATION; the settings are the
runtime's (CORVANE_DB_*, the password only from CORVANE_DB_PASSWORD, CORVANE_PREVIEW_JWT_SECRET).
"""

import asyncio
import json
import os
import socket
import sys
import threading
from pathlib import Path

from .paths import at_socket
from .lines import LineSplitter, TooLong

PROTOCOL_VERSION = "2024-11-05"
DEFAULT_LIMIT = 10
# A request is a line of JSON-RPC; a longer one is refused and its bytes are not kept.
MAX_REQUEST_BYTES = 1024 * 1024


def _load(folder, name):
    try:
        return json.loads((folder / name).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}


_runtime = None
# The runtime's reads are coroutines: they run on this loop, in a thread of its own, while the
# connections' threads wait for their answers.
_loop: asyncio.AbstractEventLoop | None = None


def _runtime_of(folder):
    """The bundle's preview runtime, imported on the first tool call (it reads the bundle's settings)."""
    global _runtime, _loop
    if _runtime is None:
        if not any((folder / name).exists() for name in ("preview_runtime.py", "preview_runtime")):
            return None
        sys.path.insert(0, str(folder))
        import preview_runtime  # the bundle's own, on its path

        _loop = asyncio.new_event_loop()
        threading.Thread(target=_loop.run_forever, name="reads", daemon=True).start()
        _runtime = preview_runtime
    return _runtime


_started = False


def _read(rt, work):
    """The answer of the runtime's coroutine `work()`, once the runtime has learnt the endpoints'
    column types (as a server does at its start; here at the first read that reaches the database)."""
    global _started
    assert _loop is not None
    if not _started:
        try:
            rt.DB.start()
            _started = True
        except rt.DB.errors as err:
            rt.log(f"database unreachable: {type(err).__name__}")
            raise rt.ApiError(503, "database_unavailable", "the database cannot be reached") from None
    return asyncio.run_coroutine_threadsafe(work(), _loop).result()


def _text(value, error=False):
    out: dict = {"content": [{"type": "text", "text": value if isinstance(value, str) else json.dumps(value)}]}
    if error:
        out["isError"] = True
    return out


def _authorization(params):
    meta = params.get("_meta")
    given = meta.get("authorization") if isinstance(meta, dict) else None
    return given if isinstance(given, str) else os.environ.get("CORVANE_MCP_AUTHORIZATION") or None


def _call_tool(folder, name, arguments, authorization):
    rt = _runtime_of(folder)
    if rt is None:
        return _text("this bundle has no preview runtime; generate it again to call its tools", True)
    for e in rt.endpoints():
        if name != f"search_{e.get('path')}" or not e.get("table"):
            continue
        limit = arguments.get("limit")
        limit = limit if isinstance(limit, int) and not isinstance(limit, bool) else DEFAULT_LIMIT
        try:
            rt.authorize(e, "search", authorization)
            rows = _read(rt, lambda: rt.DB.rows(e, limit=max(1, min(limit, rt.MAX_LIMIT))))
            # Rows in the REST form: 64-bit integers and decimals as the text of their digits.
            return _text(rt.encode([rt.json_row(e, r) for r in rows]))
        except rt.ApiError as err:
            return _text(rt.encode({"error": {"code": err.code, "message": err.message}}), True)
        except Exception as err:  # the database is outside the preview's control
            rt.log(f"internal error: {type(err).__name__}: {err}")
            return _text({"error": {"code": "internal", "message": "internal error"}}, True)
    return _text(f"tool {name} is not available in the preview", True)


def handle(message, manifest, folder):
    """The answer to one message, or None for a notification."""
    if not isinstance(message, dict) or "id" not in message:
        return None
    mid, method, params = message.get("id"), message.get("method"), message.get("params")
    params = params if isinstance(params, dict) else {}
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
        arguments = params.get("arguments") if isinstance(params.get("arguments"), dict) else {}
        result = _call_tool(folder, params.get("name"), arguments, _authorization(params))
    elif method == "ping":
        result = {}
    else:
        return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": f"method not found: {method}"}}
    return {"jsonrpc": "2.0", "id": mid, "result": result}


def _answer_line(line, manifest, folder, lock):
    if isinstance(line, TooLong):
        message = f"request too large (over {MAX_REQUEST_BYTES} bytes)"
        return {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": message}}
    try:
        message = json.loads(line)
    except (ValueError, RecursionError):
        return {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}}
    if lock is None:
        return handle(message, manifest, folder)
    with lock:  # one runtime for every connection
        return handle(message, manifest, folder)


def serve_lines(read, write, manifest, folder, lock=None):
    """Answers each line read through read(n) (bytes, b"" at the end) with write(bytes)."""
    lines = LineSplitter(MAX_REQUEST_BYTES)
    while True:
        chunk = read(1 << 16)
        found = lines.feed(chunk) if chunk else lines.end()
        for line in found:
            answer = _answer_line(line, manifest, folder, lock)
            if answer is not None:
                write((json.dumps(answer) + "\n").encode("utf-8"))
        if not chunk:
            return


def serve_socket(path, manifest, folder):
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
    print(f"listening on {path}", flush=True)
    lock = threading.Lock()

    def serve(conn):
        with conn:
            try:
                serve_lines(conn.recv, conn.sendall, manifest, folder, lock)
            except OSError:
                pass  # the sidecar went away; the next one connects anew

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    args = sys.argv[1:]
    path = None
    if len(args) >= 2 and args[-2] == "--socket":
        path, args = args[-1], args[:-2]
    folder = (Path(args[0]) if args else Path.cwd()).resolve()
    manifest = _load(folder, "mcp_manifest.json")
    if path is not None:
        serve_socket(path, manifest, folder)
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer

    def write(data):
        stdout.write(data)
        stdout.flush()

    serve_lines(getattr(stdin, "read1", stdin.read), write, manifest, folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
