"""Preview servers of generated bundles: each runs as a child process on a free port of 127.0.0.1.

A server is known by the generation id of its bundle and by its key, "<name>_<api_type>"; servers
of different generations may share a key, and a start never stops another generation's server.
The database password reaches the child only through its environment; it is never logged, echoed
or written anywhere. LAN exposure restarts the server on the same port, listening on the LAN
address as well as on 127.0.0.1.

Servers run apart from the sidecar, each under a keeper (keeper.py) that ends it with the program:
a sidecar that dies leaves them running, and the next one takes them over from the state file
(servers.json in the data folder) once each is seen alive and answering; one that is not is
listed as stopped with the reason. The sidecar's orderly end stops them all.
"""

import hashlib
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from collections import deque
from pathlib import Path

try:
    import grpc
except ImportError:  # only gRPC previews need it
    grpc = None

from .. import engines, notices
from ..errors import SidecarError
from ..paths import sidecar_data_dir
from . import bundle_files, database, preview_tokens

START_TIMEOUT_S = float(os.environ.get("CORVANE_SERVER_START_TIMEOUT", "20"))
POLL_S = 0.1

EXIT_DATABASE_UNREACHABLE = 3  # what the preview runtime exits with

_lock = threading.Lock()
_servers = {}  # generation_id -> _Server
_taken_over = threading.Event()  # the previous run's servers are known (set until a take-over begins)
_taken_over.set()
STATE_FILE = "servers.json"
_notices = []  # of a state file that could not be read
KEEPER = Path(__file__).resolve().parents[1] / "keeper.py"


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
        self.stopped = False
        self.lan_ip = None
        self.port = None
        self.started_at = None
        self.start_hash = None
        self.lost_reason = None  # why a server of the previous run did not come back
        self.log_path = _logs_dir() / f"{generation_id}.log"

    def status(self):
        if self.process is None or self.stopped or self.lost_reason:
            return "stopped"
        return "running" if self.process.poll() is None else "exited"

    def qualified_tables(self):
        schemas = self.manifest.get("schemas") or []
        tables = self.manifest.get("tables") or []
        return sorted(
            f"{schemas[i] if i < len(schemas) and schemas[i] else 'public'}.{t}" for i, t in enumerate(tables)
        )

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
            "hosts": _hosts(self),
            **({"stop_reason": self.lost_reason} if self.lost_reason else {}),
        }

    def state(self):
        """What the next run of the sidecar needs to take the server over (no secret)."""
        return {
            "generation_id": self.generation_id,
            "server_key": self.key,
            "display_name": self.display_name,
            "folder": str(self.folder),
            "inputs": self.inputs,
            "port": self.port,
            "pid": self.process.pid,
            "process_start": _process_start(self.process.pid),
            # The keeper's server leads a process group of its own (it and its workers).
            "group": _first_child(self.process.pid),
            "group_start": _process_start(_first_child(self.process.pid)),
            "started_at": self.started_at,
            "start_hash": self.start_hash,
            "lan_ip": self.lan_ip,
        }


def _process_start(pid):
    """The process's start time in clock ticks since boot: a pid used again has another one."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else int(fields[19])


def _first_child(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            found = f.read().split()
    except OSError:
        return None
    return int(found[0]) if found else None


def _end_unkept(entry):
    """Ends the server group of a keeper that is gone (killed on its own): nobody else would."""
    group, started = entry.get("group"), entry.get("group_start")
    if not isinstance(group, int) or not isinstance(started, int) or _process_start(group) != started:
        return False
    leader = _TakenOver(group, started)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(group, sig)
        except ProcessLookupError:
            return True
        try:
            leader.wait(timeout=5)
            break
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(group, signal.SIGKILL)  # workers that outlived it
    except ProcessLookupError:
        pass
    return True


class _TakenOver:
    """The keeper of a server started by an earlier run: not our child, so it is watched by its pid."""

    def __init__(self, pid, started):
        self.pid, self._started, self.returncode = pid, started, None

    def poll(self):
        if self.returncode is None and (self._started is None or _process_start(self.pid) != self._started):
            self.returncode = -1  # its exit status went to the process that reaped it
        return self.returncode

    def _signal(self, sig):
        if self.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def terminate(self):
        self._signal(signal.SIGTERM)

    def kill(self):
        self._signal(signal.SIGKILL)

    def wait(self, timeout=None):
        try:
            fd = os.pidfd_open(self.pid)
        except ProcessLookupError:
            return self.poll()
        try:
            if self.poll() is None:
                watch = select.poll()
                watch.register(fd, select.POLLIN)
                if not watch.poll(None if timeout is None else int(timeout * 1000)):
                    raise subprocess.TimeoutExpired(str(self.pid), timeout)
            return self.poll() if self.poll() is not None else -1
        finally:
            os.close(fd)


def _logs_dir():
    path = sidecar_data_dir() / "server_logs"
    path.mkdir(parents=True, exist_ok=True)
    return path


def _inputs_hash(inputs):
    return hashlib.sha256(json.dumps(inputs, sort_keys=True, default=str).encode()).hexdigest()


def _expand(text, folder, python):
    return text.replace("{python}", python).replace("{bundle}", str(folder))


def _tail(path, count):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return list(deque((line.rstrip("\n") for line in f), maxlen=count)) if count else []
    except OSError:
        return []


def _healthy(port, preview):
    if preview.get("health") == "grpc":
        if grpc is None:
            return False
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            try:
                grpc.channel_ready_future(channel).result(timeout=1)
                return True
            except grpc.FutureTimeoutError:
                return False
    try:
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://127.0.0.1:{port}{preview.get('health_path', '/health')}", timeout=1
        ) as resp:
            return resp.status == 200
    except Exception:
        return False


def _hosts(server):
    return ["127.0.0.1"] + ([server.lan_ip] if server.lan_ip else [])


def lan_address():
    """The IPv4 address of the interface that carries the default route, or None."""
    try:
        with open("/proc/net/route", encoding="ascii") as f:
            names = [line.split()[0] for line in f.readlines()[1:] if line.split()[1] == "00000000"]
    except (OSError, IndexError):
        names = []
    for name in names:
        address = _interface_address(name)
        if address:
            return address
    return None


def _interface_address(name):
    import fcntl
    import struct

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            packed = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()[:15]))  # SIOCGIFADDR
        except OSError:
            return None
    return socket.inet_ntoa(packed[20:24])


def _launch(server, port=None):
    preview = server.manifest.get("preview")
    if not isinstance(preview, dict) or not preview.get("argv"):
        raise SidecarError(
            "servers.unsupported_api_type",
            {"api_type": server.manifest.get("api_type"), "reason": "this bundle has no preview server"},
        )
    python = bundle_files.preview_python()
    argv = [_expand(str(a), server.folder, python) for a in preview["argv"]]
    cwd = _expand(str(preview.get("cwd", "{bundle}")), server.folder, python)
    env = dict(os.environ)
    env.pop("CORVANE_DB_PASSWORD", None)
    cfg = server.db_config or {}
    fields = {
        "CORVANE_DB_HOST": "host",
        "CORVANE_DB_PORT": "port",
        "CORVANE_DB_NAME": "database",
        "CORVANE_DB_USER": "username",
        "CORVANE_DB_SSLMODE": "sslmode",
    }
    for name, value in (preview.get("env") or {}).items():
        env[name] = str(value)
    for name, field in fields.items():  # the page's settings win over those of the generation
        value = cfg.get(field) if field != "username" else (cfg.get("username") or cfg.get("user"))
        if value not in (None, ""):
            env[name] = str(value)
    for name, field in (preview.get("secret_env") or {}).items():
        if cfg.get(field) is not None:
            env[name] = str(cfg[field])
    preview_tokens.add_to_env(env)
    # A fresh start lets the server pick its port and announce it, so no other program can take
    # a port between our choosing it and the server binding it; a restart asks for the same one.
    env[preview.get("port_env", "PORT")] = str(port or 0)
    env["HOST"] = ",".join(_hosts(server))
    offset = server.log_path.stat().st_size if server.log_path.exists() else 0
    log = open(server.log_path, "a", encoding="utf-8")
    try:
        process = subprocess.Popen(
            [sys.executable, "-I", str(KEEPER), str(os.getppid()), *argv],
            cwd=cwd,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,  # not ended with the sidecar's process group
        )
    finally:
        log.close()
    server.process, server.port, server.started_at, server.stopped = process, port, time.time(), False
    server.start_hash = bundle_files.files_hash(server.folder)
    deadline = time.time() + START_TIMEOUT_S
    while time.time() < deadline:
        if process.poll() is not None:
            if process.returncode == EXIT_DATABASE_UNREACHABLE:
                raise SidecarError(
                    "servers.database_unreachable",
                    {
                        "host": env.get("CORVANE_DB_HOST"),
                        "port": env.get("CORVANE_DB_PORT"),
                        "database": env.get("CORVANE_DB_NAME"),
                        "log_tail": _tail(server.log_path, 5),
                    },
                )
            raise SidecarError(
                "servers.start_failed",
                {
                    "reason": "the server exited",
                    "exit_code": process.returncode,
                    "log_tail": _tail(server.log_path, 20),
                },
            )
        if server.port is None:
            server.port = _announced_port(server.log_path, offset)
        if server.port is not None and _healthy(server.port, preview):
            return
        time.sleep(POLL_S)
    _terminate(server)
    raise SidecarError(
        "servers.start_failed", {"reason": "the server did not answer in time", "log_tail": _tail(server.log_path, 20)}
    )


_ANNOUNCED = re.compile(r"^listening on (\d+)", re.MULTILINE)


def _announced_port(log_path, offset):
    try:
        with open(log_path, "r", encoding="utf-8", errors="replace") as f:
            f.seek(offset)
            found = _ANNOUNCED.search(f.read())
    except OSError:
        return None
    return int(found.group(1)) if found else None


def _terminate(server):
    process = server.process
    server.stopped = True
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)  # the keeper gives its server 5 s before it kills it
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)  # the keeper's session: it and its server
        except ProcessLookupError:
            pass
        process.wait()


def _state_path():
    return sidecar_data_dir() / STATE_FILE


def _save_state():
    """Writes the listed servers (running, or exited on their own) for the next run of the
    sidecar, whole or not at all."""
    with _lock:
        running = [s.state() for s in _servers.values() if s.status() != "stopped"]
    path = _state_path()
    tmp = path.with_name(f"{STATE_FILE}.{os.getpid()}.tmp")
    try:
        tmp.write_text(json.dumps({"servers": running}), encoding="utf-8")
        os.replace(tmp, path)
    except OSError as e:
        print(f"servers state not saved: {e}", file=sys.stderr, flush=True)


def _read_state():
    """The previous run's servers; a state file that cannot be read is moved aside with a notice."""
    path = _state_path()
    if not os.path.lexists(path):
        return []
    try:
        entries = json.loads(path.read_text(encoding="utf-8"))["servers"]
        if isinstance(entries, list) and all(isinstance(e, dict) for e in entries):
            return entries
        reason = "it does not hold a list of servers"
    except (OSError, ValueError, KeyError, TypeError) as e:
        reason = str(e) or type(e).__name__
    aside = notices.move_aside(path)
    message = (
        f"The list of running preview servers {STATE_FILE} could not be read ({reason}). It was moved to "
        f"{aside}; servers that were running before the sidecar restarted may still run unlisted."
    )
    notices.log(message)
    _notices.append({"file": str(path), "moved_to": str(aside), "reason": reason, "kept": {}, "message": message})
    return []


def take_notices():
    """The notices of the state file read at the take-over's start, for the store to keep."""
    taken = list(_notices)
    _notices.clear()
    return taken


def _take_over_one(entry):
    """A _Server for a state entry: running when its keeper lives and it answers, else lost with why."""
    folder = Path(str(entry.get("folder")))
    manifest = bundle_files.read_manifest(folder) or {}
    generation_id = str(entry.get("generation_id"))
    server = _Server(
        str(entry.get("server_key")),
        generation_id,
        entry.get("display_name"),
        folder,
        manifest,
        None,
        entry.get("inputs") or {},
    )
    server.port, server.lan_ip = entry.get("port"), entry.get("lan_ip")
    server.started_at, server.start_hash = entry.get("started_at"), entry.get("start_hash")
    pid, started = entry.get("pid"), entry.get("process_start")
    process = _TakenOver(pid, started) if isinstance(pid, int) and isinstance(started, int) else None
    if process is None or process.poll() is not None:
        server.lost_reason = (
            "its keeper had ended, so it was stopped when the sidecar restarted"
            if _end_unkept(entry)
            else "it was no longer running when the sidecar restarted"
        )
        return server
    server.process = process
    preview = manifest.get("preview") if isinstance(manifest.get("preview"), dict) else {}
    deadline = time.time() + START_TIMEOUT_S
    while process.poll() is None and time.time() < deadline:
        if isinstance(server.port, int) and _healthy(server.port, preview):
            return server
        time.sleep(POLL_S)
    _terminate(server)
    server.stopped = False
    server.lost_reason = f"it did not answer on port {server.port} after the sidecar restarted"
    return server


def begin_take_over():
    """Reads the previous run's servers, then takes them over on a thread of its own; the server
    methods wait for it."""
    _taken_over.clear()
    entries = _read_state()

    def one(entry):
        server = _take_over_one(entry)
        with _lock:
            _servers.setdefault(server.generation_id, server)
        if server.lost_reason:
            print(f"preview server {server.generation_id}: {server.lost_reason}", file=sys.stderr, flush=True)

    def run():
        try:
            # At once: a server that does not answer must not hold up the others.
            checks = [threading.Thread(target=one, args=(e,), daemon=True) for e in entries]
            for t in checks:
                t.start()
            for t in checks:
                t.join()
            _save_state()
        except Exception as e:  # the servers of this run must not depend on the last one's
            print(f"servers take-over failed: {e!r}", file=sys.stderr, flush=True)
        finally:
            _taken_over.set()

    threading.Thread(target=run, name="servers-take-over", daemon=True).start()


def _by_key(key):
    """The server of that key, the running one first, then the newest."""
    found = [s for s in _servers.values() if s.key == key]
    found.sort(key=lambda s: (s.status() == "running", s.started_at or 0), reverse=True)
    return found[0] if found else None


def find(generation_id=None, server_key=None):
    _taken_over.wait()
    with _lock:
        if generation_id is not None and generation_id in _servers:
            return _servers[generation_id]
        # The page may pass a key where it has no id.
        for key in (server_key, generation_id):
            server = _by_key(key) if key is not None else None
            if server is not None:
                return server
    raise SidecarError("servers.not_found", {"generation_id": generation_id, "server_key": server_key})


def start(generation_id, table, api_type, display_name, given_db_config):
    """Starts the server of a generation (or the newest bundle of the table and API type), in
    place of that generation's server if one runs."""
    _taken_over.wait()
    found = bundle_files.bundle_by_id(generation_id) if generation_id else None
    if found is None:
        found = bundle_files.latest_bundle(table, api_type)
    if found is None:
        raise SidecarError(
            "servers.bundle_not_found", {"table_name": table, "api_type": api_type, "generation_id": generation_id}
        )
    folder, manifest = found
    api_type = manifest.get("api_type") or api_type
    name = display_name or manifest.get("bundle_name") or table or "api"
    key = f"{table or manifest.get('bundle_name') or 'api'}_{api_type}"
    given = given_db_config
    # An empty object says nothing: the open connection's settings stand in for it.
    db_config = given if isinstance(given, dict) and given else (database.current_config() or {})
    inputs = {
        "db_kind": db_config.get("database_type") or engines.DEFAULT.ID,
        "db_host": db_config.get("host"),
        "db_name": db_config.get("database"),
        "tables": manifest.get("tables") or [],
        "api_type": api_type,
    }
    generation_id = folder.name  # a picked-up bundle is known by the id it was picked up under
    with _lock:
        old = _servers.get(generation_id)
    if old is not None:  # the same generation again: only its own server makes way
        _terminate(old)
    server = _Server(key, generation_id, name, folder, manifest, db_config, inputs)
    if old is not None:
        server.lan_ip = old.lan_ip
    with _lock:
        _servers[generation_id] = server
    try:
        _launch(server, old.port if old is not None and old.lan_ip else None)
    except SidecarError:
        with _lock:  # a server that never ran is not listed
            if _servers.get(generation_id) is server:
                del _servers[generation_id]
        raise
    _save_state()
    return server.describe()


def stop(server):
    _terminate(server)
    server.lost_reason = None  # a lost server that was seen leaves the list
    _save_state()


def restart(server):
    _terminate(server)
    server.lost_reason = None
    if server.db_config is None:  # taken over from an earlier run, which kept no settings
        server.db_config = database.current_config() or {}
    # The same port keeps the program's exposure entry pointing at this server.
    try:
        _launch(server, server.port)
    finally:
        _save_state()
    return server.describe()


def changed():
    """Records a change of a server's name for the next run."""
    _save_state()


def listed():
    """The servers that run or died on their own, and those of the last run that did not come
    back (with the reason); a stopped one leaves the list."""
    _taken_over.wait()
    with _lock:
        return [s for s in _servers.values() if s.status() != "stopped" or s.lost_reason]


def set_exposure(server, mode):
    """ "lan" restarts the server on its port listening on the LAN address too; "local" on 127.0.0.1 only."""
    lan_ip = lan_address() if mode == "lan" else None
    if mode == "lan" and lan_ip is None:
        raise SidecarError("servers.no_lan_address", {"reason": "no network interface carries a default route"})
    if lan_ip != server.lan_ip:
        server.lan_ip = lan_ip
        if server.status() == "running":
            _terminate(server)
            try:
                _launch(server, server.port)
            finally:
                _save_state()
    return dict(server.describe(), mode=mode, lan_ip=lan_ip, public_port=server.port)


def running():
    """The running servers, the newest first."""
    _taken_over.wait()
    with _lock:
        found = [s for s in _servers.values() if s.status() == "running"]
    return sorted(found, key=lambda s: s.started_at or 0, reverse=True)


def active():
    """The running servers, as they were started."""
    _taken_over.wait()
    with _lock:
        return [s for s in _servers.values() if s.status() == "running"]


def _same_tables(given, served):
    """A qualified name matches the same qualified name; a bare one (an engine without schemas) the bare name."""

    def match(name, qualified):
        return name == qualified if "." in name else name == qualified.split(".", 1)[1]

    return len(given) == len(served) and all(any(match(g, q) for q in served) for g in given)


def find_conflict(inputs):
    """A running server of the same API type over any of the same tables, compared by qualified name."""
    tables = [t for t in inputs.get("tables") or [] if isinstance(t, str)]
    _taken_over.wait()
    with _lock:
        candidates = [
            s
            for s in _servers.values()
            if s.status() == "running"
            and s.manifest.get("api_type") == inputs.get("api_type")
            and any(_same_tables([t], [q]) for t in tables for q in s.qualified_tables())
        ]
    if not candidates:
        return {"match": "none"}
    candidates.sort(key=lambda s: _same_tables(tables, s.qualified_tables()), reverse=True)
    server = candidates[0]
    same = _same_tables(tables, server.qualified_tables()) and (
        server.inputs.get("db_host"),
        server.inputs.get("db_name"),
    ) == (inputs.get("db_host"), inputs.get("db_name"))
    info = server.describe()
    if not same:
        match = "different_inputs"
    elif info["current_hash"] != info["start_hash"]:
        match = "drift"
    else:
        match = "silent_attach"
    return {
        "match": match,
        "display_name": info["display_name"],
        "port": info["port"],
        "generation_id": info["generation_id"],
        "server_key": info["server_key"],
        "start_hash": info["start_hash"],
        "current_hash": info["current_hash"],
    }


def follow_log(server, count, cancelled):
    """The last `count` lines of the server's log, then new lines as they come, until the server
    stops or `cancelled` is set."""
    with open(server.log_path, "a", encoding="utf-8"):
        pass
    with open(server.log_path, "r", encoding="utf-8", errors="replace") as f:
        first = list(deque((line.rstrip("\n") for line in f), maxlen=count)) if count else []
        if first:
            yield {"lines": first}
        partial = ""
        while not cancelled.is_set():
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
            cancelled.wait(0.2)


def stop_all():
    """The sidecar's orderly end (the program is gone): every server ends with it."""
    _taken_over.wait()
    with _lock:
        servers = list(_servers.values())
    for s in servers:
        _terminate(s)
    _save_state()
