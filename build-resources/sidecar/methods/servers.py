"""Preview servers of generated bundles: each runs as a child process on a free port of 127.0.0.1.

A server is known by its key, "<name>_<api_type>", and by the generation id of its bundle. The
database password reaches the child only through its environment; it is never logged, echoed
or written anywhere.
"""

import hashlib
import json
import os
import socket
import subprocess
import threading
import time
import urllib.request
from collections import deque
from pathlib import Path

from .. import bundle_files, child_process
from ..errors import SidecarError
from ..paths import sidecar_data_dir
from ..registry import method
from . import database

START_TIMEOUT_S = float(os.environ.get("CORVANE_SERVER_START_TIMEOUT", "20"))
POLL_S = 0.1

_lock = threading.Lock()
_servers = {}  # server_key -> _Server


class _Server:
    def __init__(self, key, generation_id, display_name, folder, manifest, db_config, inputs):
        self.key = key
        self.generation_id = generation_id
        self.display_name = display_name
        self.folder = folder
        self.manifest = manifest
        self.db_config = db_config  # kept in memory only, for restarts
        self.inputs = inputs
        self.inputs_hash = _inputs_hash(inputs)
        self.process = None
        self.port = None
        self.started_at = None
        self.start_hash = None
        self.log_path = _logs_dir() / f"{key}.log"

    def status(self):
        if self.process is None:
            return "stopped"
        return "running" if self.process.poll() is None else "exited"

    def describe(self):
        running = self.status() == "running"
        return {
            "server_key": self.key,
            "generation_id": self.generation_id,
            "display_name": self.display_name,
            "api_type": self.manifest.get("api_type"),
            "port": self.port,
            "pid": self.process.pid if self.process else None,
            "status": self.status(),
            "uptime_s": int(time.time() - self.started_at) if running and self.started_at else 0,
            "start_hash": self.start_hash,
            "current_hash": bundle_files.files_hash(self.folder),
            "log_path": str(self.log_path),
            "url": f"http://127.0.0.1:{self.port}" if self.port else None,
        }


def _logs_dir():
    path = sidecar_data_dir() / "server_logs"
    path.mkdir(parents=True, exist_ok=True)
    return path


def _inputs_hash(inputs):
    return hashlib.sha256(json.dumps(inputs, sort_keys=True, default=str).encode()).hexdigest()


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _expand(text, folder, python):
    return text.replace("{python}", python).replace("{bundle}", str(folder))


def _tail(path, count):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return list(deque((line.rstrip("\n") for line in f), maxlen=count)) if count else []
    except OSError:
        return []


def _healthy(port, path):
    try:
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                f"http://127.0.0.1:{port}{path}", timeout=1) as resp:
            return resp.status < 500
    except Exception:
        return False


def _launch(server, port=None):
    preview = server.manifest.get("preview")
    if not isinstance(preview, dict) or not preview.get("argv"):
        raise SidecarError("servers.unsupported_api_type",
                           {"api_type": server.manifest.get("api_type"), "reason": "this bundle has no preview server"})
    python = bundle_files.preview_python()
    argv = [_expand(str(a), server.folder, python) for a in preview["argv"]]
    cwd = _expand(str(preview.get("cwd", "{bundle}")), server.folder, python)
    env = dict(os.environ)
    env.pop("CORVANE_DB_PASSWORD", None)
    cfg = server.db_config or {}
    fields = {"CORVANE_DB_HOST": "host", "CORVANE_DB_PORT": "port", "CORVANE_DB_NAME": "database",
              "CORVANE_DB_USER": "username", "CORVANE_DB_SSLMODE": "sslmode"}
    for name, value in (preview.get("env") or {}).items():
        env[name] = str(value)
    for name, field in fields.items():  # the page's settings win over those of the generation
        value = cfg.get(field) if field != "username" else (cfg.get("username") or cfg.get("user"))
        if value not in (None, ""):
            env[name] = str(value)
    for name, field in (preview.get("secret_env") or {}).items():
        if cfg.get(field) is not None:
            env[name] = str(cfg[field])
    port = port or _free_port()
    env[preview.get("port_env", "PORT")] = str(port)
    env["HOST"] = "127.0.0.1"
    log = open(server.log_path, "a", encoding="utf-8")
    try:
        process = child_process.popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT)
    finally:
        log.close()
    server.process, server.port, server.started_at = process, port, time.time()
    server.start_hash = bundle_files.files_hash(server.folder)
    health = preview.get("health_path", "/health")
    deadline = time.time() + START_TIMEOUT_S
    while time.time() < deadline:
        if process.poll() is not None:
            raise SidecarError("servers.start_failed", {"reason": "the server exited", "exit_code": process.returncode,
                                                        "log_tail": _tail(server.log_path, 20)})
        if _healthy(port, health):
            return
        time.sleep(POLL_S)
    _terminate(server)
    raise SidecarError("servers.start_failed", {"reason": "the server did not answer in time",
                                                "log_tail": _tail(server.log_path, 20)})


def _terminate(server):
    process = server.process
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _find(generation_id=None, server_key=None):
    with _lock:
        if server_key is not None and server_key in _servers:
            return _servers[server_key]
        if generation_id is not None:
            for s in _servers.values():
                if s.generation_id == generation_id:
                    return s
            if generation_id in _servers:  # the page may pass a key where it has no id
                return _servers[generation_id]
    raise SidecarError("servers.not_found", {"generation_id": generation_id, "server_key": server_key})


def _params(params):
    return params if isinstance(params, dict) else {}


@method("servers.start")
def start(params, ctx):
    p = _params(params)
    table, api_type = p.get("table_name"), p.get("api_type")
    found = bundle_files.bundle_by_id(p.get("generation_id")) if p.get("generation_id") else None
    if found is None:
        found = bundle_files.latest_bundle(table, api_type)
    if found is None:
        raise SidecarError("servers.bundle_not_found", {"table_name": table, "api_type": api_type,
                                                        "generation_id": p.get("generation_id")})
    folder, manifest = found
    api_type = manifest.get("api_type") or api_type
    name = p.get("display_name") or manifest.get("bundle_name") or table or "api"
    key = f"{table or manifest.get('bundle_name') or 'api'}_{api_type}"
    db_config = p.get("db_config") if isinstance(p.get("db_config"), dict) else (database.current_config() or {})
    inputs = {"db_kind": db_config.get("database_type") or "postgres", "db_host": db_config.get("host"),
              "db_name": db_config.get("database"), "tables": manifest.get("tables") or [], "api_type": api_type}
    with _lock:
        old = _servers.get(key)
    if old is not None:
        _terminate(old)
    server = _Server(key, manifest.get("generation_id") or folder.name, name, folder, manifest, db_config, inputs)
    with _lock:
        _servers[key] = server
    _launch(server)
    return server.describe()


@method("servers.stop")
def stop(params, ctx):
    p = _params(params)
    server = _find(p.get("generation_id"), p.get("server_key"))
    _terminate(server)
    return {"stopped": True, "server_key": server.key, "generation_id": server.generation_id}


@method("servers.restart")
def restart(params, ctx):
    server = _find(_params(params).get("generation_id"))
    _terminate(server)
    # The same port keeps the program's exposure entry pointing at this server.
    _launch(server, server.port)
    return server.describe()


@method("servers.rename")
def rename(params, ctx):
    p = _params(params)
    name = p.get("display_name")
    if not isinstance(name, str) or not name.strip():
        raise SidecarError("servers.invalid_name", {"display_name": name})
    server = _find(p.get("generation_id"))
    server.display_name = name.strip()
    return server.describe()


@method("servers.list")
def list_servers(params, ctx):
    with _lock:
        servers = list(_servers.values())
    return {"servers": [s.describe() for s in servers]}


@method("servers.active")
def active(params, ctx):
    with _lock:
        servers = [s for s in _servers.values() if s.status() == "running"]
    return {"servers": [s.describe() for s in servers]}


@method("servers.find_conflict")
def find_conflict(params, ctx):
    inputs = _params(params).get("inputs")
    inputs = inputs if isinstance(inputs, dict) else {}
    tables = inputs.get("tables") if isinstance(inputs.get("tables"), list) else []
    key = f"{tables[0] if tables else 'api'}_{inputs.get('api_type')}"
    with _lock:
        server = _servers.get(key)
    if server is None or server.status() != "running":
        return {"match": "none"}
    wanted = {"db_kind": inputs.get("db_kind"), "db_host": inputs.get("db_host"), "db_name": inputs.get("db_name"),
              "tables": tables, "api_type": inputs.get("api_type")}
    same = {k: server.inputs.get(k) for k in ("db_host", "db_name", "tables", "api_type")} == \
           {k: wanted.get(k) for k in ("db_host", "db_name", "tables", "api_type")}
    info = server.describe()
    if not same:
        match = "different_inputs"
    elif info["current_hash"] != info["start_hash"]:
        match = "drift"
    else:
        match = "silent_attach"
    return {"match": match, "display_name": info["display_name"], "port": info["port"],
            "generation_id": info["generation_id"], "server_key": info["server_key"],
            "start_hash": info["start_hash"], "current_hash": info["current_hash"]}


@method("servers.log_tail", stream=True)
def log_tail(params, ctx):
    """The last lines of the server's log, then new lines as they come, until the server stops."""
    p = _params(params)
    server = _find(p.get("generation_id"))
    count = p.get("tail_lines")
    count = count if isinstance(count, int) and count >= 0 else 200
    with open(server.log_path, "a", encoding="utf-8"):
        pass
    with open(server.log_path, "r", encoding="utf-8", errors="replace") as f:
        first = list(deque((line.rstrip("\n") for line in f), maxlen=count)) if count else []
        if first:
            yield {"lines": first}
        partial = ""
        while not ctx.cancelled.is_set():
            chunk = f.read()
            if chunk:
                partial += chunk
                *lines, partial = partial.split("\n")
                if lines:
                    yield {"lines": lines}
                continue
            if server.status() != "running":
                if partial:
                    yield {"lines": [partial]}
                return
            ctx.cancelled.wait(0.2)


def stop_all():
    with _lock:
        servers = list(_servers.values())
    for s in servers:
        _terminate(s)
