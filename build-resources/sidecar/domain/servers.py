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

The state file is anyone's to write who can write the data folder, so nothing in it is trusted: a
process is signalled only once it is shown to be ours (its start time, and in its environment the
key whose hash the entry holds; a keeper also by its command line), and a server is adopted only
when it answers with its own id. Each server is held by one sidecar at a time through a lock file.
"""

import fcntl
import hashlib
import json
import os
import re
import secrets
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.request
from collections import deque
from concurrent.futures import ThreadPoolExecutor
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
STATE_MAX_BYTES = 1024 * 1024  # thousands of entries; more is no state we wrote
TAKE_OVER_THREADS = 8
KEEPER_KEYS = "server_locks"  # one lock file per server, held by the sidecar that has it
KEY_ENV = "CORVANE_KEEPER_KEY"  # in the keeper's and its server's environment, never in a file
ID_ENV = "CORVANE_SERVER_ID"  # what the server answers on its health check
_ENVIRON_MAX_BYTES = 1024 * 1024
_GENERATION_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")
_notices = []  # of a state file that could not be read
_held_elsewhere = []  # entries of servers another sidecar on this data folder holds
_kinds = {}  # other kept processes in the state file: name -> (state(), adopt(entry), stop_all())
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
        self.server_id = None  # answered by the server on its health check
        self.key_hash = None  # of the key in its keeper's environment
        self.lock_fd = None

    def hold(self):
        """Takes the server's lock file; False when another sidecar holds it."""
        if self.lock_fd is None:
            self.lock_fd = take_lock(self.generation_id)
        return self.lock_fd is not None

    def release(self):
        if self.lock_fd is not None:
            os.close(self.lock_fd)
            self.lock_fd = None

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
            "process_start": process_start(self.process.pid),
            # The keeper's server leads a process group of its own (it and its workers).
            "group": _first_child(self.process.pid),
            "group_start": process_start(_first_child(self.process.pid)),
            "server_id": self.server_id,
            "key_hash": self.key_hash,
            "started_at": self.started_at,
            "start_hash": self.start_hash,
            "lan_ip": self.lan_ip,
        }


def process_start(pid):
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


def _end_unkept(leader, group):
    """Ends the server group of a keeper that is gone (killed on its own), led by the proven
    `leader`; False when the group is no longer its own."""
    try:
        if os.getpgid(group) != group:
            return False
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if leader.poll() is not None:
                break
            _killpg(group, sig)  # its pidfd keeps the pid, so the group is still its own
            try:
                leader.wait(timeout=5)
                break
            except subprocess.TimeoutExpired:
                continue
        _killpg(group, signal.SIGKILL)  # workers that outlived it
    except ProcessLookupError:
        pass
    finally:
        leader.close()
    return True


def _killpg(group, sig):
    try:
        os.killpg(group, sig)
    except ProcessLookupError:
        pass


def environ_key(pid):
    """The keeper key in a process's environment, or None (not ours, or not readable)."""
    try:
        fd = os.open(f"/proc/{pid}/environ", os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        data = os.read(fd, _ENVIRON_MAX_BYTES)
    except OSError:
        return None
    finally:
        os.close(fd)
    prefix = KEY_ENV.encode() + b"="
    for item in data.split(b"\0"):
        if item.startswith(prefix):
            return item[len(prefix) :]
    return None


def key_hash_of(key):
    return hashlib.sha256(key).hexdigest()


def is_keeper(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read(64 * 1024).split(b"\0")
    except OSError:
        return False
    return len(argv) > 3 and argv[1] == b"-I" and argv[2] == os.fsencode(str(KEEPER))


def _lock_path(generation_id):
    folder = sidecar_data_dir() / KEEPER_KEYS
    folder.mkdir(mode=0o700, exist_ok=True)
    return folder / f"{hashlib.sha256(generation_id.encode()).hexdigest()[:32]}.lock"


def take_lock(generation_id):
    """An open, locked descriptor of the server's lock file, or None when another sidecar holds it."""
    fd = os.open(
        _lock_path(generation_id), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o600
    )
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except OSError:
        os.close(fd)
        return None


class TakenOver:
    """A process of a server started by an earlier run: not our child, so it is held by a pidfd
    opened once it was shown to be ours, and every signal goes through that."""

    def __init__(self, pid, started, fd):
        self.pid, self._started, self._fd, self.returncode = pid, started, fd, None

    @classmethod
    def proven(cls, pid, started, key_hash, keeper=False):
        """The process, when it is the one that entry names: the same start time, and the key
        whose hash the entry holds in its environment (a keeper also by its command line)."""
        if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 1 or not isinstance(started, int):
            return None
        if not isinstance(key_hash, str):
            return None
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            return None
        # Checked after the pidfd is open: the pid cannot be used again under it.
        key = environ_key(pid)
        if (
            process_start(pid) != started
            or key is None
            or key_hash_of(key) != key_hash
            or (keeper and not is_keeper(pid))
        ):
            os.close(fd)
            return None
        return cls(pid, started, fd)

    def poll(self):
        if self.returncode is None and (self._fd is None or select.select([self._fd], [], [], 0)[0]):
            self.returncode = -1  # its exit status went to the process that reaped it
        return self.returncode

    def send(self, sig):
        """Signals the process; False when it is gone."""
        if self.poll() is not None:
            return False
        try:
            signal.pidfd_send_signal(self._fd, sig)
            return True
        except ProcessLookupError:
            return False

    def terminate(self):
        self.send(signal.SIGTERM)

    def kill(self):
        self.send(signal.SIGKILL)

    def wait(self, timeout=None):
        if self.poll() is None:
            watch = select.poll()
            watch.register(self._fd, select.POLLIN)
            if not watch.poll(None if timeout is None else int(timeout * 1000)):
                raise subprocess.TimeoutExpired(str(self.pid), timeout)
        return self.poll()

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _logs_dir():
    path = sidecar_data_dir() / "server_logs"
    path.mkdir(parents=True, exist_ok=True)
    return path


def _inputs_hash(inputs):
    return hashlib.sha256(json.dumps(inputs, sort_keys=True, default=str).encode()).hexdigest()


def _expand(text, folder, python):
    return text.replace("{python}", python).replace("{bundle}", str(folder))


def _open_log(path, write=False):
    """A server's log, opened without following a link or waiting on a FIFO. One that is no
    regular file is set aside when it is to be written, and begun anew."""
    flags = (os.O_WRONLY | os.O_APPEND | os.O_CREAT) if write else os.O_RDONLY
    for _ in range(2):
        try:
            fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY, 0o600)
        except FileNotFoundError:
            raise
        except OSError:
            fd = None  # a link, or a FIFO nobody reads
        if fd is not None:
            if stat.S_ISREG(os.fstat(fd).st_mode):
                os.set_blocking(fd, True)
                return os.fdopen(fd, "a" if write else "r", encoding="utf-8", errors="replace")
            os.close(fd)
        if not write:
            break
        notices.move_aside(Path(path))
    raise OSError(f"{path} is not a regular file")


def _log_size(path):
    """Where the next run's lines will begin: a log that is no regular file is begun anew."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return 0
    return info.st_size if stat.S_ISREG(info.st_mode) else 0


def log_tail(path, count):
    try:
        with _open_log(path) as f:
            return list(deque((line.rstrip("\n") for line in f), maxlen=count)) if count else []
    except OSError:
        return []


GRPC_ID_METHOD = "/corvane.preview.Server/Id"


def _healthy(port, preview, server_id=None):
    """Whether the server on the port answers, and when an id is given, answers as that server."""
    if preview.get("health") == "grpc":
        if grpc is None:
            return False
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            try:
                grpc.channel_ready_future(channel).result(timeout=1)
                if server_id is None:
                    return True
                return channel.unary_unary(GRPC_ID_METHOD)(b"", timeout=1) == server_id.encode()
            except (grpc.FutureTimeoutError, grpc.RpcError):
                return False
    try:
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            f"http://127.0.0.1:{port}{preview.get('health_path', '/health')}", timeout=1
        ) as resp:
            if resp.status != 200:
                return False
            if server_id is None:
                return True
            answer = json.loads(resp.read(64 * 1024))
            return isinstance(answer, dict) and answer.get("server_id") == server_id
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
    server.server_id = env[ID_ENV] = secrets.token_hex(16)
    # A fresh start lets the server pick its port and announce it, so no other program can take
    # a port between our choosing it and the server binding it; a restart asks for the same one.
    env[preview.get("port_env", "PORT")] = str(port or 0)
    env["HOST"] = ",".join(_hosts(server))
    offset = _log_size(server.log_path)
    process, server.key_hash = launch_kept(argv, env, server.log_path, cwd)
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
                        "log_tail": log_tail(server.log_path, 5),
                    },
                )
            raise SidecarError(
                "servers.start_failed",
                {
                    "reason": "the server exited",
                    "exit_code": process.returncode,
                    "log_tail": log_tail(server.log_path, 20),
                },
            )
        if server.port is None:
            server.port = _announced_port(server.log_path, offset)
        if server.port is not None and _healthy(server.port, preview, server.server_id):
            return
        time.sleep(POLL_S)
    _terminate(server)
    raise SidecarError(
        "servers.start_failed",
        {"reason": "the server did not answer in time", "log_tail": log_tail(server.log_path, 20)},
    )


def launch_kept(argv, env, log_path, cwd=None):
    """Starts `argv` under a keeper, apart from the sidecar; (process, hash of the key in its
    environment that proves it ours to the next sidecar)."""
    key = secrets.token_hex(32)
    env[KEY_ENV] = key
    log = _open_log(log_path, write=True)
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
    return process, key_hash_of(key.encode())


_ANNOUNCED = re.compile(r"^listening on (\d+)", re.MULTILINE)


def _announced_port(log_path, offset):
    try:
        with _open_log(log_path) as f:
            f.seek(offset)
            found = _ANNOUNCED.search(f.read())
    except OSError:
        return None
    return int(found.group(1)) if found else None


def end_kept(process):
    """Asks a keeper to end what it keeps; one that does not end in time (stopped, or starved of
    the processor) is killed, the group it keeps first: killing the keeper alone would leave that
    group running, nobody's."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)  # the keeper gives its server 5 s before it kills it
        return
    except subprocess.TimeoutExpired:
        pass
    # Its child while it lives, so the group is still the one it started.
    group = _first_child(process.pid) if process.poll() is None else None
    try:
        leader = os.pidfd_open(group) if group is not None else None
    except OSError:
        leader = None
    if leader is not None:
        try:
            _killpg(group, signal.SIGKILL)
            # Nobody reaps it now, so its end (its port closed) is waited for here.
            select.select([leader], [], [])
        finally:
            os.close(leader)
    process.kill()
    process.wait()


def _terminate(server):
    server.stopped = True
    if server.process is not None:
        end_kept(server.process)


def _state_path():
    return sidecar_data_dir() / STATE_FILE


def keep_in_state(name, state, adopt, stop_all):
    """Another kind of kept process shares the state file under `name`: `state()` gives its
    entries, `adopt(entry)` takes one over in the next run, `stop_all()` ends them with the sidecar."""
    _kinds[name] = (state, adopt, stop_all)


def save_state():
    """Writes the listed servers (running, or exited on their own) and the other kept processes
    for the next run of the sidecar, whole or not at all."""
    with _lock:
        running = [s.state() for s in _servers.values() if s.status() != "stopped"]
        running += _held_elsewhere
    doc = {"servers": running, **{name: kind[0]() for name, kind in _kinds.items()}}
    path = _state_path()
    tmp = path.with_name(f"{STATE_FILE}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(doc))
        os.replace(tmp, path)
    except OSError as e:
        print(f"servers state not saved: {e}", file=sys.stderr, flush=True)
        try:
            os.unlink(tmp)
        except OSError:
            pass


def _entries(doc, name):
    found = doc.get(name, [])
    return found if isinstance(found, list) and all(isinstance(e, dict) for e in found) else None


def _read_state():
    """The previous run's kept processes, [(adopt(entry), entry)]; a state file that cannot be
    read is moved aside with a notice."""
    path = _state_path()
    if not os.path.lexists(path):
        return []
    try:
        doc = json.loads(notices.read_bounded(path, STATE_MAX_BYTES).decode("utf-8"))
        adopters = {"servers": _adopt, **{name: kind[1] for name, kind in _kinds.items()}}
        found = {name: _entries(doc, name) for name in adopters} if isinstance(doc, dict) else {}
        if isinstance(doc, dict) and "servers" in doc and None not in found.values():
            return [(adopters[name], e) for name, entries in found.items() for e in entries]
        reason = "it does not hold a list of servers"
    except FileNotFoundError:
        return []
    except (notices.Damaged, OSError, ValueError, KeyError, TypeError) as e:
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
    """A _Server for a state entry: running when its keeper is shown to be ours, lives and answers
    as that server; else lost with why. None when the entry is not one of ours to list, or another
    sidecar holds the server."""
    generation_id = entry.get("generation_id")
    if not isinstance(generation_id, str) or not _GENERATION_ID.fullmatch(generation_id):
        return None  # no name of ours: nothing of it is touched
    folder = Path(str(entry.get("folder")))
    data = os.path.realpath(sidecar_data_dir())
    if not os.path.realpath(folder).startswith(data + os.sep):
        return None  # no bundle of ours: its files are neither read nor hashed
    try:
        manifest = json.loads(notices.read_bounded(folder / "manifest.json", STATE_MAX_BYTES))
    except (OSError, ValueError, notices.Damaged):
        manifest = {}
    manifest = manifest if isinstance(manifest, dict) else {}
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
    server.server_id, server.key_hash = entry.get("server_id"), entry.get("key_hash")
    process = TakenOver.proven(entry.get("pid"), entry.get("process_start"), server.key_hash, keeper=True)
    # The server's group outliving its keeper: nobody else would end it.
    leader = TakenOver.proven(entry.get("group"), entry.get("group_start"), server.key_hash) if not process else None
    # Only what is ours needs the lock; entries of nothing alive are listed by whoever reads them.
    if (process or leader) and not server.hold():
        for found in (process, leader):
            if found is not None:
                found.close()
        with _lock:
            _held_elsewhere.append(entry)
        return None
    if process is None:
        if leader is not None and _end_unkept(leader, entry["group"]):
            server.lost_reason = "its keeper had ended, so it was stopped when the sidecar restarted"
        elif isinstance(entry.get("pid"), int) and process_start(entry["pid"]) is not None:
            server.lost_reason = "its process could not be shown to be this program's, so it was left alone"
        else:
            server.lost_reason = "it was no longer running when the sidecar restarted"
        server.release()
        return server
    server.process = process
    preview = manifest.get("preview") if isinstance(manifest.get("preview"), dict) else {}
    deadline = time.time() + START_TIMEOUT_S
    while process.poll() is None and time.time() < deadline:
        if isinstance(server.port, int) and isinstance(server.server_id, str):
            if _healthy(server.port, preview, server.server_id):
                return server
        time.sleep(POLL_S)
    _terminate(server)  # its keeper is ours: it ends it and the server
    server.stopped = False
    server.lost_reason = f"it did not answer on port {server.port} after the sidecar restarted"
    server.release()
    return server


def _adopt(entry):
    server = _take_over_one(entry)
    if server is None:
        return
    with _lock:
        _servers.setdefault(server.generation_id, server)
    if server.lost_reason:
        print(f"preview server {server.generation_id}: {server.lost_reason}", file=sys.stderr, flush=True)


def begin_take_over():
    """Reads the previous run's servers, then takes them over on a thread of its own; the server
    methods wait for it."""
    _taken_over.clear()
    entries = _read_state()

    def run():
        try:
            # Side by side: a server that does not answer must not hold up the others; a bounded
            # pool, however long the file.
            with ThreadPoolExecutor(max_workers=TAKE_OVER_THREADS, thread_name_prefix="take-over") as pool:
                for done in [pool.submit(adopt, e) for adopt, e in entries]:
                    error = done.exception()
                    if error is not None:
                        print(f"servers take-over: {error!r}", file=sys.stderr, flush=True)
            save_state()
        except Exception as e:  # the servers of this run must not depend on the last one's
            print(f"servers take-over failed: {e!r}", file=sys.stderr, flush=True)
        finally:
            _taken_over.set()

    threading.Thread(target=run, name="servers-take-over", daemon=True).start()


def wait_for_take_over():
    _taken_over.wait()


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
        server.lock_fd, old.lock_fd = old.lock_fd, None
    if not server.hold():
        raise SidecarError(
            "servers.start_failed", {"reason": "another sidecar on this data folder runs this server", "log_tail": []}
        )
    with _lock:
        _servers[generation_id] = server
    try:
        _launch(server, old.port if old is not None and old.lan_ip else None)
    except SidecarError:
        server.release()
        with _lock:  # a server that never ran is not listed
            if _servers.get(generation_id) is server:
                del _servers[generation_id]
        raise
    save_state()
    return server.describe()


def stop(server):
    _terminate(server)
    server.release()
    server.lost_reason = None  # a lost server that was seen leaves the list
    save_state()


def restart(server):
    _terminate(server)
    server.lost_reason = None
    if server.db_config is None:  # taken over from an earlier run, which kept no settings
        server.db_config = database.current_config() or {}
    # The same port keeps the program's exposure entry pointing at this server.
    try:
        _launch(server, server.port)
    finally:
        save_state()
    return server.describe()


def changed():
    """Records a change of a server's name for the next run."""
    save_state()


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
                save_state()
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
    with _open_log(server.log_path, write=True):
        pass
    with _open_log(server.log_path) as f:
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
        s.release()
    for _, _, stop_others in _kinds.values():
        stop_others()
    save_state()
