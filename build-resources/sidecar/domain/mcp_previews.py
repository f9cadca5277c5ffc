"""MCP bundles: the client configuration and live previews of the tool server.

The database password reaches the preview only through its environment and is never put into
a reply: the client snippet names it as ${CORVANE_DB_PASSWORD}.

A preview runs under a keeper as the preview servers do, apart from the sidecar, and is reached
through a Unix socket of its own in the data folder: a sidecar that dies leaves it running, and the
next one takes it over from the state file once the process at the socket's other end shows the
key whose hash the entry holds.
"""

import hashlib
import json
import os
import re
import select
import socket
import struct
import threading
import time
import uuid
from typing import Any, NotRequired, Optional, TypedDict
from collections import deque
from pathlib import Path

from .. import engines
from ..errors import SidecarError
from ..bundled import preview_common
from ..paths import sidecar_data_dir
from ..transport import MAX_LINE
from . import bundle_files, database, preview_tokens, servers
from .servers import kept, launch, logs, state

TOOL_SERVER = "mcp_server.py"  # the bundle's own
ANSWER_TIMEOUT_S = 30
MAX_ANSWER_BYTES = MAX_LINE  # an answer travels to the page in one frame
SOCKETS = "mcp_sockets"

_previews = {}
_previews_lock = threading.Lock()


class McpClientConfig(TypedDict):
    # The client's configuration as JSON text, the password left to an environment variable.
    snippet: str
    python_executable: str
    bundle_dir: str
    # The variable the client must set to the database's password.
    password_env: str


class McpSendReply(TypedDict):
    # The tool server's JSON-RPC answer (null for a notification), or why there is none.
    response: NotRequired[Any]
    error: NotRequired[str]


def client_config(folder, name, db_config) -> McpClientConfig:
    python = bundle_files.preview_python()
    env = {**database.preview_env(db_config), "CORVANE_DB_PASSWORD": "${CORVANE_DB_PASSWORD}"}
    config = {"mcpServers": {name: {"command": python, "args": [str(Path(folder) / TOOL_SERVER)], "env": env}}}
    return {
        "snippet": json.dumps(config, indent=2),
        "python_executable": python,
        "bundle_dir": str(folder),
        "password_env": "CORVANE_DB_PASSWORD",
    }


class _Preview:
    """A tool server run under a keeper, reached through its Unix socket in the data folder."""

    def __init__(self, preview_id, folder):
        self.preview_id, self.folder = preview_id, folder
        self.process: Any = None  # its keeper: a Popen, or a kept.TakenOver of an earlier run's
        self.key_hash: Any = None
        self.sock: Optional[socket.socket] = None
        self.splitter = preview_common.LineSplitter(MAX_ANSWER_BYTES)
        self.lines: deque = deque()  # read from the socket, not yet asked for
        self.lock = threading.Lock()
        self.locks: list = []  # of the preview's id and of its process, while this sidecar has it

    def socket_path(self):
        return _sockets_dir() / f"{hashlib.sha256(self.preview_id.encode()).hexdigest()[:32]}.sock"

    def connect(self):
        """Connects to the socket; True when the process at its other end is this preview's."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            preview_common.at_socket(self.socket_path(), sock.connect)
            peer = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
        except OSError:
            sock.close()
            return False
        key = kept.environ_key(peer)
        if key is None or kept.key_hash_of(key) != self.key_hash:
            sock.close()
            return False
        self.sock = sock
        return True

    def state(self):
        return {
            "preview_id": self.preview_id,
            "folder": str(self.folder),
            "pid": self.process.pid,
            "process_start": kept.process_start(self.process.pid),
            "key_hash": self.key_hash,
        }

    def end(self):
        """Ends the preview and its keeper, and lets go of it."""
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)  # a send waiting for its answer reads the end
            except OSError:
                pass
            with self.lock:
                self.sock.close()
                self.sock = None
        if self.process is not None:
            kept.end_kept(self.process)  # the keeper ends the tool server
        self.release()

    def hold(self):
        """Takes the locks of its process and its id; raises kept.LockHeld or kept.LockRefused."""
        for name in (kept.process_lock_name(str(self.key_hash)), self.preview_id):
            self.locks.append(kept.Lock.take(name))

    def release(self):
        for lock in self.locks:
            lock.release()
        self.locks = []


def _sockets_dir():
    path = sidecar_data_dir() / SOCKETS
    path.mkdir(mode=0o700, exist_ok=True)
    return path


def _env(password, role):
    env = dict(os.environ)
    env["PYTHONUNBUFFERED"] = "1"
    # The bundle reads the tables through the same runtime as the servers, on the same engine.
    engine = database.current_engine() or engines.DEFAULT.ID
    env.update(database.preview_env(database.current_config(), engine))
    preview_tokens.add_to_env(env)
    if isinstance(password, str):
        env["CORVANE_DB_PASSWORD"] = password
    if isinstance(role, str) and role.strip():
        env["CORVANE_DB_ROLE"] = role.strip()
    return env


def _why_not(ended, log):
    """Why a tool server ended (None: did not answer) before it served."""
    if ended == preview_common.EXIT_DATABASE_UNREACHABLE:
        return "the database cannot be reached"
    if ended == preview_common.EXIT_BAD_SETTING:
        return "; ".join(logs.refused_settings(log, 0)) or "a setting was refused"
    return "the preview did not start"


def start(folder, password, role):
    """Starts the bundle's tool server on the open connection's settings; (preview id, pid)."""
    preview = _Preview(f"mcp-{uuid.uuid4()}", Path(folder))
    server = preview.folder / TOOL_SERVER
    if not server.is_file():
        reason = f"this bundle has no tool server ({TOOL_SERVER}); generate it again"
        raise SidecarError("mcp.preview_failed", {"reason": reason, "log_tail": []})
    argv = [bundle_files.preview_python(), "-u", str(server), "--socket", str(preview.socket_path())]
    log = sidecar_data_dir() / "server_logs" / f"{preview.preview_id}.log"
    log.parent.mkdir(parents=True, exist_ok=True)
    preview.process, preview.key_hash = kept.launch_kept(argv, _env(password, role), log)
    try:
        preview.hold()  # a new id and key: nobody else can hold them
    except (kept.LockHeld, kept.LockRefused) as e:
        preview.end()
        raise SidecarError("mcp.preview_failed", {"reason": str(e), "log_tail": []}) from None
    deadline = time.time() + launch.START_TIMEOUT_S
    while not preview.connect():
        ended = preview.process.poll()
        if ended is not None or time.time() > deadline:
            preview.end()
            raise SidecarError(
                "mcp.preview_failed", {"reason": _why_not(ended, log), "log_tail": logs.log_tail(log, 20)}
            )
        time.sleep(launch.POLL_S)
    with _previews_lock:
        _previews[preview.preview_id] = preview
    servers.save_state()
    return preview.preview_id, preview.process.pid


def _read_answer(preview, wanted_id):
    deadline = time.time() + ANSWER_TIMEOUT_S
    while time.time() < deadline:
        while preview.lines:
            line = preview.lines.popleft()
            if isinstance(line, preview_common.TooLong):
                # Only an answer fits a frame to the page; whose it was is lost with its bytes.
                return None, f"the preview answered a line over {MAX_ANSWER_BYTES} bytes"
            try:
                answer = json.loads(line)
            except (ValueError, RecursionError):
                continue
            if isinstance(answer, dict) and answer.get("id") == wanted_id:
                return answer, None
        ready, _, _ = select.select([preview.sock], [], [], max(0.0, deadline - time.time()))
        if not ready:
            break
        chunk = preview.sock.recv(1 << 16)
        if not chunk:
            return None, "the preview exited"
        preview.lines.extend(preview.splitter.feed(chunk))
    return None, "the preview did not answer in time"


def send(preview_id, message) -> McpSendReply:
    """Writes one message to the preview and, for a request (it has an id), waits for its answer."""
    servers.wait_for_take_over()
    with _previews_lock:
        preview = _previews.get(preview_id)
    if preview is None:
        raise SidecarError("mcp.preview_not_found", {"preview_id": preview_id})
    with preview.lock:
        if preview.process.poll() is not None or preview.sock is None:
            return {"error": "the preview exited"}
        try:
            preview.sock.sendall((json.dumps(message) + "\n").encode("utf-8"))
        except OSError:
            return {"error": "the preview exited"}
        if not isinstance(message, dict) or "id" not in message:
            return {"response": None}
        try:
            answer, error = _read_answer(preview, message.get("id"))
        except OSError:
            answer, error = None, "the preview exited"
    if error is not None:
        return {"error": error}
    return {"response": answer}


def stop(preview_id):
    """Ends the preview; False when there was none of that id."""
    servers.wait_for_take_over()
    with _previews_lock:
        preview = _previews.pop(preview_id, None)
    if preview is None:
        return False
    preview.end()
    servers.save_state()
    return True


_PREVIEW_ID = re.compile(r"mcp-[0-9a-f-]{36}")


def _state():
    with _previews_lock:
        return [p.state() for p in _previews.values() if p.process.poll() is None]


def _adopt(entry):
    """Takes over a preview of the previous run when its keeper is shown to be ours, no other entry
    holds it and its socket leads to it; one that is not ours is left alone."""
    preview_id = entry.get("preview_id")
    if not isinstance(preview_id, str) or not _PREVIEW_ID.fullmatch(preview_id):
        return None
    preview = _Preview(preview_id, Path(str(entry.get("folder"))))
    preview.key_hash = entry.get("key_hash")
    process = kept.TakenOver.proven(entry.get("pid"), entry.get("process_start"), preview.key_hash, keeper=True)
    if process is None:
        return None
    return lambda: _take(preview, process)


def _take(preview, process):
    try:
        preview.hold()
    except kept.LockHeld:  # another sidecar, or another entry naming the same process, has it
        preview.release()
        process.close()
        return
    except kept.LockRefused:
        preview.release()
        kept.end_kept(process)  # ours, but not to be held: its keeper ends the tool server
        process.close()
        return
    preview.process = process
    if not preview.connect():
        preview.end()  # its keeper is ours: it ends it with the tool server
        return
    with _previews_lock:
        _previews.setdefault(preview.preview_id, preview)


def _stop_all():
    with _previews_lock:
        found = list(_previews.values())
        _previews.clear()
    for preview in found:
        preview.end()


state.keep_in_state("mcp_previews", _state, _adopt, _stop_all)
