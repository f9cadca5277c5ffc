"""The real stand-in sidecar as a child process, spoken to in its newline-delimited JSON frames,
and the scratch PostgreSQL of scripts/pg.sh that the tests generate bundles from."""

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


class CallError(Exception):
    def __init__(self, error):
        super().__init__(error.get("code"))
        self.code = error.get("code")
        self.details = error.get("details")


def pg_settings():
    """The scratch database's settings, or None when scripts/pg.sh did not start one."""
    host = os.environ.get("CORVANE_TEST_PG_HOST")
    if not host:
        return None
    return {"host": host, "port": os.environ["CORVANE_TEST_PG_PORT"], "database": os.environ["CORVANE_TEST_PG_DB"],
            "username": os.environ["CORVANE_TEST_PG_USER"], "password": os.environ["CORVANE_TEST_PG_PASSWORD"],
            "sslmode": "disable"}


def pg_connect():
    import psycopg2
    s = pg_settings()
    return psycopg2.connect(host=s["host"], port=int(s["port"]), dbname=s["database"], user=s["username"],
                            password=s["password"])


def load_schema(schema):
    """Creates `schema` from tests/fixtures/standin_schema.sql (its tables live in "standin")."""
    text = (FIXTURES / "standin_schema.sql").read_text(encoding="utf-8").replace("standin.", f"{schema}.")
    text = text.replace("SCHEMA standin", f"SCHEMA {schema}")
    conn = pg_connect()
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
        cur.execute(text)
    conn.close()


def drop_schema(schema):
    conn = pg_connect()
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")
    conn.close()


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

    def __init__(self, env=None):
        self.data = Path(tempfile.mkdtemp(prefix="corvane-standin-"))
        child_env = dict(os.environ)
        child_env.update({"CORVANE_SIDECAR_DATA_DIR": str(self.data), "XDG_DATA_HOME": str(self.data / "xdg"),
                          "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.data / 'no-bus'}", "PYTHONUNBUFFERED": "1"})
        child_env.update(env or {})
        self.process = subprocess.Popen([sys.executable, "-m", "sidecar"], cwd=RESOURCES, env=child_env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, encoding="utf-8")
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
        shutil.rmtree(self.data, ignore_errors=True)
