"""The real stand-in sidecar as a child process, spoken to in its newline-delimited JSON frames,
and the scratch PostgreSQL of scripts/pg.sh (or MariaDB of scripts/mysql.sh) that the tests
generate bundles from."""

import itertools
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RESOURCES = ROOT / "build-resources"
FIXTURES = ROOT / "tests" / "fixtures"
WAIT_S = 120  # a generous bound for a loaded machine; every wait ends on an event first


def _listening():
    """(address, port, socket inode) of every listening IPv4 TCP socket, read from /proc/net/tcp."""
    with open("/proc/net/tcp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            address, port_hex = fields[1].split(":")
            if fields[3] == "0A":
                yield ".".join(str(int(address[i : i + 2], 16)) for i in (6, 4, 2, 0)), int(port_hex, 16), fields[9]


def listening_addresses(port):
    """The IPv4 addresses with a listening TCP socket on `port`."""
    return {address for address, p, _ in _listening() if p == port}


def listening_sockets(port):
    """The listening sockets on `port` (their inodes): what a server holds while it serves."""
    return {inode for _, p, inode in _listening() if p == port}


def still_listening(sockets):
    """Those of `sockets` still open. A closed server's port is free for any program to take next
    (on a busy machine, some other test's server may have it by now): only its own sockets say
    whether it is gone."""
    return {inode for _, _, inode in _listening()} & set(sockets)


def full_state_file(data, size=1024 * 1024):
    """servers.json of `data` filled to `size` bytes with entries of servers that are gone (the
    newest last, by started_at), as a damaged or hostile file leaves it; its entries."""
    entry = {
        "server_key": "people_rest",
        "display_name": "People API",
        "folder": str(Path(data) / "bundles" / "gone"),
        "pid": 4_000_000,
        "process_start": 1,
        "port": 8080,
        "key_hash": "0" * 64,
        "server_id": "0" * 32,
    }
    entries, written = [], len('{"servers": []}')
    while True:
        e = dict(entry, generation_id=f"gen-{len(entries):05d}", started_at=len(entries))
        if written + len(json.dumps(e)) + 2 > size:
            break
        written += len(json.dumps(e)) + 2
        entries.append(e)
    (Path(data) / "servers.json").write_text(json.dumps({"servers": entries}))
    return entries


class CallError(Exception):
    def __init__(self, error):
        super().__init__(error.get("code"))
        self.code = error.get("code")
        self.details = error.get("details")


def _settings(prefix):
    host = os.environ.get(f"{prefix}_HOST")
    if not host:
        return None
    return {
        "host": host,
        "port": os.environ[f"{prefix}_PORT"],
        "database": os.environ[f"{prefix}_DB"],
        "username": os.environ[f"{prefix}_USER"],
        "password": os.environ[f"{prefix}_PASSWORD"],
        "sslmode": "disable",
    }


def pg_settings():
    """The scratch database's settings, or None when scripts/pg.sh did not start one."""
    return _settings("CORVANE_TEST_PG")


def mysql_settings():
    """The scratch MariaDB's settings, or None when scripts/mysql.sh did not start one."""
    return _settings("CORVANE_TEST_MYSQL")


# A preview's statements wait for a lock another session holds on their table in the database, as
# for any slow statement, instead of giving the connection back at once: the tests of slow
# statements (cancels, bounds, killed workers) lock a table to make one.
IN_DB_LOCK_WAITS = {"CORVANE_PREVIEW_LOCK_WAIT_S": "3600"}


def pg_connect(database):
    """An autocommit connection to `database` of the scratch server, as its owner."""
    import psycopg2

    s = pg_settings()
    conn = psycopg2.connect(
        host=s["host"], port=int(s["port"]), dbname=database, user=s["username"], password=s["password"]
    )
    conn.autocommit = True
    return conn


def _admin():
    return pg_connect("postgres")


def mysql_admin(sql, database=None):
    """Runs `sql` as the scratch MariaDB's own account over its local socket (scripts/mysql.sh)."""
    command = ["mariadb", "--no-defaults", f"--socket={os.environ['CORVANE_TEST_MYSQL_SOCKET']}"]
    command += [f"-u{os.environ['CORVANE_TEST_MYSQL_ADMIN']}"] + ([database] if database else [])
    subprocess.run(command, input=sql, text=True, check=True, capture_output=True)


def mysql_database(case, prefix, sql):
    """A database of the scratch MariaDB holding `sql`, the test account's, dropped when `case` ends."""
    settings = mysql_settings()
    if settings is None or not os.environ.get("CORVANE_TEST_MYSQL_SOCKET"):
        import unittest

        raise unittest.SkipTest("CORVANE_TEST_MYSQL_HOST is not set (scripts/mysql.sh mysql_start)")
    name = f"{prefix}_{os.getpid()}"
    case.addClassCleanup(mysql_admin, f"DROP DATABASE IF EXISTS {name}")
    mysql_admin(f"CREATE DATABASE {name}; GRANT ALL ON {name}.* TO '{settings['username']}'@'{settings['host']}'")
    mysql_admin(sql, name)
    return name


def create_database(name):
    """A database of its own holding tests/fixtures/standin_schema.sql, so other tests see none of it."""
    admin = _admin()
    with admin.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {name}")
        cur.execute(f"CREATE DATABASE {name}")
    admin.close()
    conn = pg_connect(name)
    with conn.cursor() as cur:
        cur.execute((FIXTURES / "standin_schema.sql").read_text(encoding="utf-8"))
    conn.close()


def drop_database(name):
    admin = _admin()
    with admin.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
    admin.close()


def scratch_database(case, prefix, sql):
    """A database of the scratch server holding `sql`, dropped when the test class `case` ends."""
    name = f"{prefix}_{os.getpid()}"
    case.addClassCleanup(drop_database, name)
    admin = _admin()
    with admin.cursor() as cur:
        cur.execute(f"CREATE DATABASE {name}")
    admin.close()
    conn = pg_connect(name)
    with conn.cursor() as cur:
        cur.execute(sql)
    conn.close()
    return name


class Stream:
    def __init__(self, sidecar, frame_id):
        self.sidecar, self.id, self.items = sidecar, frame_id, queue.Queue()

    def send(self, payload):
        self.sidecar._write({"id": self.id, "kind": "client_frame", "payload": payload})

    def end(self):
        self.sidecar._write({"id": self.id, "kind": "client_end"})

    def cancel(self):
        self.sidecar._write({"id": self.id, "kind": "client_cancel"})

    def next(self):
        """("item", payload), ("error", error) or ("end", None)."""
        return self.items.get(timeout=WAIT_S)

    def collect(self):
        """Every payload until the end; raises CallError for an error frame."""
        out = []
        while True:
            kind, value = self.next()
            if kind == "end":
                return out
            if kind == "error":
                raise CallError(value)
            out.append(value)


class Sidecar:
    """python -m sidecar with its own data folder; close() ends it and removes the folder."""

    def __init__(self, env=None, data=None, keep_data=False):
        # `data`: a folder prepared by the test (it is removed at close all the same, unless
        # `keep_data`: another sidecar shares it).
        self.data = Path(data) if data else Path(tempfile.mkdtemp(prefix="corvane-standin-"))
        self.keep_data = keep_data
        child_env = dict(os.environ)
        child_env.update(
            {
                "CORVANE_SIDECAR_DATA_DIR": str(self.data),
                "XDG_DATA_HOME": str(self.data / "xdg"),
                "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.data / 'no-bus'}",
                "PYTHONUNBUFFERED": "1",
            }
        )
        child_env.update(env or {})
        self.process = subprocess.Popen(
            [sys.executable, "-m", "sidecar"],
            cwd=RESOURCES,
            env=child_env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            encoding="utf-8",
        )
        self._ids = itertools.count(1)
        self._pending = {}
        self._lock = threading.Lock()
        self._ready = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.ready = self._ready.get(timeout=WAIT_S)

    def _read(self):
        for line in self.process.stdout:
            frame = json.loads(line)
            if frame.get("id") == "sidecar-ready":
                self._ready.put(frame["payload"])
                continue
            with self._lock:
                target = self._pending.get(frame.get("id"))
            if target is None:
                continue
            if isinstance(target, Stream):
                if "error" in frame:
                    target.items.put(("error", frame["error"]))
                elif frame.get("payload") is not None:
                    target.items.put(("item", frame["payload"]))
                if frame.get("end") or "error" in frame:
                    target.items.put(("end", None))
                    with self._lock:
                        self._pending.pop(frame["id"], None)
            else:
                target.put(frame)

    def _write(self, frame):
        with self._lock:
            self.process.stdin.write(json.dumps(frame) + "\n")
            self.process.stdin.flush()

    def expect(self, frame_id):
        """The queue on which the answer to a frame of that id, written by hand, arrives."""
        slot = queue.Queue()
        with self._lock:
            self._pending[frame_id] = slot
        return slot

    def write_raw(self, data):
        """Bytes written to the sidecar's input as they are (a piece of a frame, say)."""
        with self._lock:
            self.process.stdin.flush()
            self.process.stdin.buffer.write(data)
            self.process.stdin.buffer.flush()

    def call(self, method, params=None):
        frame_id = f"req-{next(self._ids)}"
        slot = queue.Queue()
        with self._lock:
            self._pending[frame_id] = slot
        self._write({"id": frame_id, "kind": "request", "cmd": method, "payload": params})
        frame = slot.get(timeout=WAIT_S)
        with self._lock:
            self._pending.pop(frame_id, None)
        if "error" in frame:
            raise CallError(frame["error"])
        return frame.get("payload")

    def stream(self, method, params=None):
        frame_id = f"sub-{next(self._ids)}"
        stream = Stream(self, frame_id)
        with self._lock:
            self._pending[frame_id] = stream
        self._write({"id": frame_id, "kind": "request", "cmd": method, "payload": params})
        return stream

    def kill(self):
        """Ends the sidecar as a crash would (SIGKILL), keeping its data folder for the next one."""
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        if not self.keep_data:
            shutil.rmtree(self.data, ignore_errors=True)


def http(port, method, path, body=None, headers=None, host="127.0.0.1"):
    """(status, headers, body bytes) of one request to a preview server; every status is an answer."""
    import http.client

    conn = http.client.HTTPConnection(host, port, timeout=WAIT_S)
    try:
        data = body.encode("utf-8") if isinstance(body, str) else body
        conn.request(method, path, body=data, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def raw_http(port, request_bytes, end_sending=True):
    """The status and body of a hand-written request, for input http.client would not send (status
    None when the server closed without an answer). end_sending=False keeps our side of the
    connection open, so only the server can end the request."""
    import socket

    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as s:
        s.sendall(request_bytes)
        if end_sending:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    return (int(head.split(b" ", 2)[1]) if head else None), body


def jwt(claims, secret):
    """An HS256 token, as an identity provider shared with the server would sign it."""
    import base64
    import hashlib
    import hmac

    def part(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    head = part(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = part(json.dumps(claims).encode())
    signature = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{part(signature)}"


# An access policy over the test schema's people: admins read, their emails masked.
ADMIN_READS_PEOPLE = {
    "attribute_schema": [],
    "masks_by_table": {"people": ["email"]},
    "rules": [
        {
            "effect": "allow",
            "action": ["search", "read"],
            "resource": {"table": ["people"]},
            "conditions": [{"attr": "subject.role", "op": "==", "value": "admin"}],
        }
    ],
}


def bundle_env(s):
    """The settings a bundle's runtime reads to reach the database of connection settings `s`, for
    checks run inside a generated bundle."""
    return {
        "CORVANE_DB_HOST": s["host"],
        "CORVANE_DB_PORT": str(s["port"]),
        "CORVANE_DB_NAME": s["database"],
        "CORVANE_DB_USER": s["username"],
        "CORVANE_DB_PASSWORD": s["password"],
    }


def bundle_check(script, bundle, settings, args=(), stdin=None):
    """The JSON line a check script of this folder prints, run inside a generated bundle (its folder
    the first argument) with the settings that reach the database of `settings`."""
    run = subprocess.run(
        [sys.executable, str(Path(__file__).with_name(script)), bundle, *args],
        input=stdin,
        capture_output=True,
        text=True,
        env=dict(os.environ, **bundle_env(settings)),
        timeout=120,
    )
    if run.returncode != 0:
        raise AssertionError(f"{script} failed: {run.stderr}")
    return json.loads(run.stdout)


class StandInCase:
    """A mixin for unittest classes: one sidecar connected to a fresh copy of the test schema."""

    sidecar_env = {}

    @classmethod
    def setUpClass(cls):
        if pg_settings() is None:
            import unittest

            raise unittest.SkipTest("CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
        cls.schema = "standin"
        cls.database = f"standin_{os.getpid()}_{cls.__name__.lower()}"
        cls.sc = None
        # Class cleanups run even when a subclass's setUpClass fails half-way.
        cls.addClassCleanup(cls._clean_up)
        create_database(cls.database)
        cls.db = dict(pg_settings(), database=cls.database)
        cls.sc = Sidecar(cls.sidecar_env)
        cls.sc.call("db.connect", {"database_type": "postgres", "connection_params": cls.db})

    @classmethod
    def _clean_up(cls):
        if cls.sc is not None:
            for server in cls.sc.call("servers.list", {})["servers"]:
                cls.sc.call("servers.stop", {"generation_id": server["generation_id"]})
            cls.sc.close()
        drop_database(cls.database)

    @classmethod
    def generate(cls, api_type, tables, **extra):
        params = {"api_type": api_type, "table_names": tables, "schemas": [cls.schema] * len(tables)}
        params.update(extra)
        return cls.sc.call("gen.generate", params)

    @classmethod
    def start(cls, generation, table="api", db_config=None):
        return cls.sc.call(
            "servers.start",
            {
                "table_name": table,
                "api_type": generation["api_type"],
                "generation_id": generation["generation_id"],
                "db_config": cls.db if db_config is None else db_config,
                "display_name": None,
            },
        )


class MySqlCase:
    """A mixin for unittest classes: one sidecar connected to the scratch MariaDB, its servers
    stopped at the end."""

    sidecar_env = {}

    @classmethod
    def setUpClass(cls):
        cls.db = mysql_settings()
        if cls.db is None:
            import unittest

            raise unittest.SkipTest("CORVANE_TEST_MYSQL_HOST is not set (scripts/mysql.sh mysql_start)")
        cls.sc = Sidecar(cls.sidecar_env)
        cls.addClassCleanup(cls.sc.close)
        cls.addClassCleanup(cls._stop_all)
        cls.sc.call("db.connect", {"database_type": "mysql", "connection_params": cls.db})

    @classmethod
    def _stop_all(cls):
        for server in cls.sc.call("servers.list", {})["servers"]:
            cls.sc.call("servers.stop", {"generation_id": server["generation_id"]})
