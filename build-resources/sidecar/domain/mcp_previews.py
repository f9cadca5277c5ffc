"""MCP bundles: the client configuration and live previews of the tool server.

The database password reaches the preview only through its environment and is never put into
a reply: the client snippet names it as ${CORVANE_DB_PASSWORD}.
"""

import json
import os
import select
import subprocess
import threading
import time
import uuid
from pathlib import Path

from .. import child_process, engines
from ..errors import SidecarError
from . import bundle_files, database, preview_tokens

SIDECAR_ROOT = Path(__file__).resolve().parent.parent.parent  # build-resources
ANSWER_TIMEOUT_S = 30

_previews = {}
_previews_lock = threading.Lock()


def _db_env(cfg):
    cfg = cfg if isinstance(cfg, dict) else {}
    pairs = {
        "CORVANE_DB_HOST": cfg.get("host"),
        "CORVANE_DB_PORT": cfg.get("port"),
        "CORVANE_DB_NAME": cfg.get("database"),
        "CORVANE_DB_USER": cfg.get("user") or cfg.get("username"),
    }
    return {k: str(v) for k, v in pairs.items() if v not in (None, "")}


def client_config(folder, name, db_config):
    python = bundle_files.preview_python()
    env = {"PYTHONPATH": str(SIDECAR_ROOT), **_db_env(db_config), "CORVANE_DB_PASSWORD": "${CORVANE_DB_PASSWORD}"}
    config = {
        "mcpServers": {name: {"command": python, "args": ["-m", "sidecar.mcp_preview_server", str(folder)], "env": env}}
    }
    return {
        "snippet": json.dumps(config, indent=2),
        "python_executable": python,
        "bundle_dir": str(folder),
        "password_env": "CORVANE_DB_PASSWORD",
    }


class _Preview:
    def __init__(self, process):
        self.process = process
        self.lock = threading.Lock()


def start(folder, password, role):
    """Starts the bundle's tool server on the open connection's settings; (preview id, pid)."""
    env = dict(os.environ)
    env.update({"PYTHONPATH": str(SIDECAR_ROOT), "PYTHONUNBUFFERED": "1"})
    cfg = database.sanitized(database.current_config())
    env.update(_db_env(cfg))
    # The bundle reads the tables through the same runtime as the servers, on the same engine.
    env["CORVANE_DB_ENGINE"] = database.current_engine() or engines.DEFAULT.ID
    if cfg.get("sslmode"):
        env["CORVANE_DB_SSLMODE"] = str(cfg["sslmode"])
    preview_tokens.add_to_env(env)
    if isinstance(password, str):
        env["CORVANE_DB_PASSWORD"] = password
    if isinstance(role, str) and role.strip():
        env["CORVANE_DB_ROLE"] = role.strip()
    process = child_process.popen(
        [bundle_files.preview_python(), "-u", "-m", "sidecar.mcp_preview_server", str(folder)],
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        encoding="utf-8",
    )
    preview_id = f"mcp-{uuid.uuid4()}"
    with _previews_lock:
        _previews[preview_id] = _Preview(process)
    return preview_id, process.pid


def _read_answer(process, wanted_id):
    deadline = time.time() + ANSWER_TIMEOUT_S
    while time.time() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.time()))
        if not ready:
            break
        line = process.stdout.readline()
        if not line:
            return None, "the preview exited"
        try:
            answer = json.loads(line)
        except ValueError:
            continue
        if isinstance(answer, dict) and answer.get("id") == wanted_id:
            return answer, None
    return None, "the preview did not answer in time"


def send(preview_id, message):
    """Writes one message to the preview and, for a request (it has an id), waits for its answer."""
    with _previews_lock:
        preview = _previews.get(preview_id)
    if preview is None:
        raise SidecarError("mcp.preview_not_found", {"preview_id": preview_id})
    with preview.lock:
        if preview.process.poll() is not None:
            return {"error": "the preview exited"}
        try:
            preview.process.stdin.write(json.dumps(message) + "\n")
            preview.process.stdin.flush()
        except OSError:
            return {"error": "the preview exited"}
        if not isinstance(message, dict) or "id" not in message:
            return {"response": None}
        answer, error = _read_answer(preview.process, message.get("id"))
    return {"response": answer} if error is None else {"error": error}


def stop(preview_id):
    """Ends the preview; False when there was none of that id."""
    with _previews_lock:
        preview = _previews.pop(preview_id, None)
    if preview is None:
        return False
    preview.process.terminate()
    try:
        preview.process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        preview.process.kill()
    return True
