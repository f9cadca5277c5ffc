"""Reads the REST, GraphQL and SOAP previews make on their event loops, over connections of their own:
a connection the database ends mid-read answers 503 and the next read opens another, a cancelled
statement answers 504 and its connection serves on, and reads whose clients left give their
connections back, so later reads are not starved."""

import concurrent.futures
import contextlib
import json
import os
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

from sidecar_client import WAIT_S, StandInCase, bundle_env, http, pg_connect

GRAPHQL = '{"query": "{ series(limit: 5) { id label } }"}'
SOAP = (
    '<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" xmlns:t="{ns}">'
    "<soap:Body><t:{request}</soap:Body></soap:Envelope>"
)
# (style, method, path, body: the SOAP namespace filled in)
READS = [
    ("rest", "GET", "/api/series?per_page=5", None),
    ("rest", "GET", "/api/series/1", None),
    ("graphql", "POST", "/graphql", GRAPHQL),
    (
        "soap",
        "POST",
        "/soap",
        SOAP.replace("{request}", "ListSeriesRequest><t:limit>5</t:limit></t:ListSeriesRequest>"),
    ),
    ("soap", "POST", "/soap", SOAP.replace("{request}", "GetSeriesRequest><t:id>1</t:id></t:GetSeriesRequest>")),
]
CONTENT = {"graphql": "application/json", "soap": "text/xml; charset=utf-8"}
# How each style answers a read the database ended (pg_terminate_backend, pg_cancel_backend):
# REST with the refusal's code, GraphQL with an error of the field, SOAP with a fault's text.
ENDED = {
    "rest": {"pg_terminate_backend": (503, b'"database_unavailable"'), "pg_cancel_backend": (504, b'"timeout"')},
    "graphql": {"pg_terminate_backend": (200, b'"database_unavailable"'), "pg_cancel_backend": (200, b'"timeout"')},
    "soap": {
        "pg_terminate_backend": (500, b"the database cannot be reached"),
        "pg_cancel_backend": (500, b"the database took too long"),
    },
}


class LoopReads(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ports, cls.namespaces = {}, {}
        for style in ("rest", "graphql", "soap"):
            gen = cls.generate(style, ["series"])
            config = json.loads((Path(gen["source_path"]) / "api_config.json").read_text(encoding="utf-8"))
            cls.namespaces[style] = config.get("served", {}).get("soap_namespace")
            cls.ports[style] = cls.start(gen)["port"]
        cls.pool = concurrent.futures.ThreadPoolExecutor(8)
        cls.addClassCleanup(cls.pool.shutdown)
        cls.watch = pg_connect(cls.database)
        cls.addClassCleanup(cls.watch.close)

    def request(self, style, body):
        if body is None:
            return None, {}
        return body.replace("{ns}", self.namespaces[style] or ""), {"content-type": CONTENT[style]}

    def read(self, style, method, path, body):
        data, headers = self.request(style, body)
        status, _, raw = http(self.ports[style], method, path, data, headers)
        return status, raw

    @contextlib.contextmanager
    def blocked_reads(self):
        """A connection holding the table locked, so reads wait inside the database, and a wait
        for the backends of the reads that wait there."""
        lock = pg_connect(self.database)
        try:
            lock.autocommit = False
            lock.cursor().execute("LOCK TABLE standin.series IN ACCESS EXCLUSIVE MODE")
            yield lock, self.waiting
        finally:
            lock.close()

    def waiting(self, count):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            with self.watch.cursor() as cur:
                cur.execute(
                    "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                    " AND application_name = 'corvane-preview' AND wait_event_type = 'Lock'"
                )
                pids = [r[0] for r in cur.fetchall()]
            if len(pids) >= count:
                return pids
            time.sleep(0.02)
        self.fail(f"{count} reads never reached the lock")

    def test_idle_connections_are_kept_on_asyncios_own_loop(self):
        # asyncio's selector can report a connection readable after its answer was taken; only
        # the database ending it (here while idle) lets it go.
        gen = self.generate("rest", ["series"], bundle_name="loop_links")
        run = subprocess.run(
            [sys.executable, str(Path(__file__).with_name("loop_links_check.py")), gen["source_path"]],
            capture_output=True,
            text=True,
            env=dict(os.environ, **bundle_env(self.db)),
            timeout=WAIT_S,
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        found = json.loads(run.stdout)
        self.assertLessEqual(found["first"], 3, found)
        self.assertEqual(found["pids"], found["first"], found)
        self.assertEqual((found["again"] > 0, found["answered"]), (True, True), found)

    def test_a_read_ended_by_the_database(self):
        # (what ends the waiting statement, its answer's status and code)
        for style, method, path, body in READS:
            for ending in ("pg_terminate_backend", "pg_cancel_backend"):
                with self.subTest(style=style, path=path, ending=ending):
                    unlocked = self.read(style, method, path, body)
                    self.assertEqual(unlocked[0], 200)
                    with self.blocked_reads() as (lock, waiting):
                        pending = self.pool.submit(self.read, style, method, path, body)
                        [pid] = waiting(1)
                        with self.watch.cursor() as cur:
                            cur.execute(f"SELECT {ending}(%s)", [pid])
                        lock.rollback()
                    answered, answer = pending.result(WAIT_S)
                    status, word = ENDED[style][ending]
                    self.assertEqual(answered, status)
                    self.assertIn(word, answer)
                    self.assertEqual(self.read(style, method, path, body), unlocked)
                    self.assertEqual(self.read(style, "GET", "/health", None)[0], 200)

    def test_reads_whose_clients_left_free_their_connections(self):
        for style, method, path, body in READS:
            with self.subTest(style=style, path=path):
                self.assertEqual(self.read(style, method, path, body)[0], 200)
                data, headers = self.request(style, body)
                data = data.encode() if data else b""
                head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
                request = f"{method} {path} HTTP/1.1\r\nhost: x\r\n{head}content-length: {len(data)}\r\n\r\n"
                request = request.encode() + data
                with self.blocked_reads() as (lock, waiting):
                    clients = []
                    for _ in range(6):  # more than a process has connections for
                        s = socket.create_connection(("127.0.0.1", self.ports[style]), timeout=WAIT_S)
                        s.sendall(request)
                        clients.append(s)
                    waiting(1)
                    for s in clients:
                        s.close()
                    lock.rollback()
                # Each on a connection of its own, so they meet every process those clients reached.
                self.assertEqual([self.read(style, method, path, body)[0] for _ in range(12)], [200] * 12)


if __name__ == "__main__":
    unittest.main()
