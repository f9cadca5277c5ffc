"""A lock stalls only its own table's calls: while 3 or 20 tables are locked and 200 reads wait on
them, a read of another table is answered before any of them, in REST, GraphQL, SOAP and gRPC, on
PostgreSQL and MariaDB; once the locks go, every waiting read is answered. One gRPC connection's
calls of a locked table never take all of its streams: a call of another table on it is answered."""

import contextlib
import json
import os
import socket
import sys
import unittest
from pathlib import Path

from sidecar_client import RESOURCES, WAIT_S, MySqlCase, StandInCase, http, mysql_admin, pg_connect
from test_slow_statements import read_of, request_bytes, until

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402

STYLES = ("rest", "graphql", "soap", "grpc")
TABLES = 21  # the first is never locked
READS = 200
# Two processes a server: the database's connections are shared with every suite running at once.
ENV = {"CORVANE_PREVIEW_PROCESSES": "2"}


class _Locks:
    """A mixin: a bundle per style over the tables `names` (t[0] never locked) and the engine's lock
    on some of them (`locked(names)`). A read that finds its table locked gives the wait up at once
    and waits it out holding no connection, so the database shows no statement waiting: the
    servers' logs say when a table was found locked (`waiting()`)."""

    FOUND = "locked by another session"

    def found_locked(self):
        return [
            line
            for log in (self.sc.data / "server_logs").glob("*.log")
            for line in log.read_text(encoding="utf-8", errors="replace").splitlines()
            if self.FOUND in line
        ]

    @contextlib.contextmanager
    def locked(self, tables):
        seen = len(self.found_locked())
        self.waiting = lambda: self.found_locked()[seen:]
        with self.lock(tables) as release:
            yield release

    @classmethod
    def serve(cls):
        cls.ports, cls.reads = {}, {}
        for style in STYLES:
            gen = cls.generate_over(style, cls.names)
            config = json.loads((Path(gen["source_path"]) / "api_config.json").read_text(encoding="utf-8"))
            namespace = config.get("served", {}).get("soap_namespace") or ""
            by_table = {e["table"]: e for e in config["endpoints"]}
            if style != "grpc":
                cls.reads[style] = {t: read_of(style, e, namespace) for t, e in by_table.items()}
            cls.models = {t: e["served"]["model"] for t, e in by_table.items()}
            cls.ports[style] = cls.start_over(gen)["port"]
        cls.service = f"{cls.bundle}.{cls.bundle.capitalize()}Service"
        with grpc.insecure_channel(f"127.0.0.1:{cls.ports['grpc']}") as channel:
            cls.found = grpc_runtime.ReflectionClient(channel).descriptors([cls.service])

    def stub(self, channel, table):
        m = self.found.service(self.service).methods_by_name[f"List{self.models[table]}"]
        inp, out = self.found.message_class(m.input_type.full_name), self.found.message_class(m.output_type.full_name)
        call = channel.unary_unary(f"/{self.service}/{m.name}", inp.SerializeToString, out.FromString)
        return lambda **kw: call.future(inp(limit=5), **kw)

    def http_read(self, style, table):
        method, path, body, headers = self.reads[style][table]
        return http(self.ports[style], method, path, body, headers)[0]

    @contextlib.contextmanager
    def held_reads(self, style, tables):
        """READS reads spread over `tables`, sent and left waiting; yields pending(), the reads not
        yet answered, and answered(), each one's outcome once it is."""
        spread = [tables[i % len(tables)] for i in range(READS)]
        if style == "grpc":
            # Fifty calls a connection, half its streams.
            own = [("grpc.use_local_subchannel_pool", 1)]
            channels = [grpc.insecure_channel(f"127.0.0.1:{self.ports[style]}", options=own) for _ in range(4)]
            calls = [self.stub(channels[i % 4], t)(timeout=WAIT_S) for i, t in enumerate(spread)]
            try:
                yield (
                    lambda: [c for c in calls if not c.done()],
                    lambda: [len(c.result(timeout=WAIT_S).items) > 0 for c in calls],
                )
            finally:
                for c in calls:
                    c.cancel()
                for ch in channels:
                    ch.close()
            return
        sockets = []
        try:
            for t in spread:
                s = socket.create_connection(("127.0.0.1", self.ports[style]), timeout=WAIT_S)
                sockets.append(s)
                s.sendall(request_bytes(*self.reads[style][t]))

            def pending():
                left = []
                for s in sockets:
                    s.setblocking(False)
                    try:
                        s.recv(1, socket.MSG_PEEK)
                    except BlockingIOError:
                        left.append(s)
                    finally:
                        s.setblocking(True)
                return left

            yield pending, lambda: [s.recv(64).startswith(b"HTTP/1.1 200") for s in sockets]
        finally:
            for s in sockets:
                s.close()

    def read_of_another_table(self, style):
        if style != "grpc":
            return self.http_read(style, self.names[0])
        with grpc.insecure_channel(f"127.0.0.1:{self.ports[style]}") as channel:
            return 200 if self.stub(channel, self.names[0])(timeout=WAIT_S).result().items else None

    def test_reads_of_locked_tables_leave_another_table_answered(self):
        for style in STYLES:
            for count in (3, 20):
                tables = self.names[1 : 1 + count]
                with self.subTest(style=style, locked=count), self.locked(tables) as release:
                    with self.held_reads(style, tables) as (pending, answered):
                        until(self, self.waiting, lambda found: found, what="no read found its table locked")
                        self.assertEqual(self.read_of_another_table(style), 200)
                        # Answered while every read of the locked tables still waits.
                        self.assertEqual(len(pending()), READS)
                        release()
                        self.assertEqual(answered(), [True] * READS)

    def test_one_grpc_connections_calls_of_a_locked_table_leave_it_room(self):
        locked, other = self.names[1], self.names[0]
        with self.locked([locked]) as release, grpc.insecure_channel(f"127.0.0.1:{self.ports['grpc']}") as channel:
            calls = [self.stub(channel, locked)(timeout=WAIT_S) for _ in range(150)]
            until(self, self.waiting, lambda found: found, what="no call found its table locked")
            self.assertTrue(self.stub(channel, other)(timeout=WAIT_S).result().items)
            # Refused at once or still waiting, none past its bound.
            ended = [c.code() for c in calls if c.done()]
            self.assertEqual(set(ended) - {grpc.StatusCode.RESOURCE_EXHAUSTED}, set())
            release()
            for c in calls:
                failed = c.exception(timeout=WAIT_S)
                self.assertIn(failed and failed.code(), (None, grpc.StatusCode.RESOURCE_EXHAUSTED), failed)


def fixture(names):
    return "".join(
        f"CREATE TABLE {t} (id int PRIMARY KEY, label varchar(20)); INSERT INTO {t} VALUES (1, 'one');" for t in names
    )


class Locks(_Locks, StandInCase, unittest.TestCase):
    sidecar_env = ENV
    bundle = "locks"
    names = [f"lk_{n}" for n in range(TABLES)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with contextlib.closing(pg_connect(cls.database)) as conn, conn.cursor() as cur:
            cur.execute(fixture(f"standin.{t}" for t in cls.names))
            conn.commit()
        cls.serve()

    @classmethod
    def generate_over(cls, style, tables):
        return cls.generate(style, tables, bundle_name=cls.bundle)

    @classmethod
    def start_over(cls, gen):
        return cls.start(gen)

    @contextlib.contextmanager
    def lock(self, tables):
        lock = pg_connect(self.database)
        try:
            lock.autocommit = False
            names = ", ".join(f"standin.{t}" for t in tables)
            lock.cursor().execute(f"LOCK TABLE {names} IN ACCESS EXCLUSIVE MODE")
            yield lock.rollback
        finally:
            lock.close()


class MySqlLocks(_Locks, MySqlCase, unittest.TestCase):
    sidecar_env = ENV
    bundle = "mylocks"
    names = [f"lk{os.getpid()}_{n}" for n in range(TABLES)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        mysql_admin(fixture(cls.names), "corvane_shop")
        cls.addClassCleanup(mysql_admin, f"DROP TABLE IF EXISTS {', '.join(cls.names)}", "corvane_shop")
        cls.serve()

    @classmethod
    def generate_over(cls, style, tables):
        params = {"api_type": style, "table_names": tables, "schemas": ["corvane_shop"] * len(tables)}
        return cls.sc.call("gen.generate", dict(params, bundle_name=cls.bundle))

    @classmethod
    def start_over(cls, gen):
        return cls.sc.call(
            "servers.start",
            {
                "table_name": cls.names[0],
                "api_type": gen["api_type"],
                "generation_id": gen["generation_id"],
                "db_config": cls.db,
            },
        )

    @staticmethod
    def admin():
        import pymysql

        return pymysql.connect(
            unix_socket=os.environ["CORVANE_TEST_MYSQL_SOCKET"],
            user=os.environ["CORVANE_TEST_MYSQL_ADMIN"],
            database="corvane_shop",
            autocommit=True,
        )

    @contextlib.contextmanager
    def lock(self, tables):
        lock = self.admin()
        try:
            with lock.cursor() as cur:
                cur.execute("LOCK TABLES " + ", ".join(f"{t} WRITE" for t in tables))

            def release():
                with lock.cursor() as cur:
                    cur.execute("UNLOCK TABLES")

            yield release
        finally:
            lock.close()


if __name__ == "__main__":
    unittest.main()
