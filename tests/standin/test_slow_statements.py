"""A slow statement harms only its own call, in REST, GraphQL and SOAP against the real database:
a read whose client goes away, or which passes the statement bound, leaves no statement running
while its table stays locked; reads of another table answer meanwhile, also while more reads wait
on the locked table than the process has connections; a GraphQL request that asks for more rows
than its budget is refused before anything is read. MySQL's reads the same where they apply
(KILL QUERY)."""

import concurrent.futures
import contextlib
from http.client import HTTPConnection
import json
import os
import select
import socket
import threading
import time
import unittest
from pathlib import Path

from sidecar_client import (
    IN_DB_LOCK_WAITS,
    WAIT_S,
    MySqlCase,
    Sidecar,
    StandInCase,
    http,
    mysql_admin,
    mysql_settings,
    pg_connect,
)

STYLES = ("rest", "graphql", "soap")
CONTENT = {"graphql": "application/json", "soap": "text/xml; charset=utf-8"}
ENVELOPE = (
    '<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" xmlns:t="{ns}">'
    "<soap:Body><t:List{model}Request><t:limit>5</t:limit></t:List{model}Request></soap:Body></soap:Envelope>"
)
# Less than the statement bound of the servers that must stop their statements on their own (30 s):
# a statement still there by then was not stopped by its call's end.
STOPPED_WITHIN_S = 20
# One process with three connections: two for one table at most, one always left for the others.
# Its statements wait for a table's lock in the database (as they do for any slow statement), not
# holding none as they would by default: the lock is these tests' slow statement.
ONE_PROCESS = {"CORVANE_PREVIEW_PROCESSES": "1", "CORVANE_PREVIEW_WORKERS": "2", **IN_DB_LOCK_WAITS}
# Reads cancelled as their statements end, in the race of a cancel with its statement's end.
RACES = 200


def read_of(style, e, namespace):
    """(method, path, body, headers) of a 5-row read of the endpoint in the style."""
    if style == "rest":
        return "GET", f"/api/{e['route']}?per_page=5", None, {}
    if style == "graphql":
        query = f"{{ {e['served']['graphql_list']}(limit: 5) {{ {e['served']['fields'][0]['ident']} }} }}"
        return "POST", "/graphql", json.dumps({"query": query}), {"content-type": CONTENT[style]}
    body = ENVELOPE.replace("{ns}", namespace).replace("{model}", e["served"]["model"])
    return "POST", "/soap", body, {"content-type": CONTENT[style]}


def until(case, waiting, check, within=WAIT_S, what="the database's state"):
    """Polls waiting() (the statements that wait on the lock) until check(them) holds: the state the
    database reaches is the event."""
    deadline = time.monotonic() + within
    while True:
        found = waiting()
        if check(found):
            return found
        if time.monotonic() > deadline:
            case.fail(f"{what}: {len(found)} statements still wait on the lock")
        time.sleep(0.02)


@contextlib.contextmanager
def answered(case, clients):
    """Closes the client sockets at the end; answers(): each has been answered with 200."""

    def answers():
        for s in clients:
            case.assertTrue(s.recv(64).startswith(b"HTTP/1.1 200"))

    try:
        yield answers
    finally:
        for s in clients:
            s.close()


def request_bytes(method, path, body, headers):
    data = (body or "").encode()
    head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    return f"{method} {path} HTTP/1.1\r\nhost: x\r\n{head}content-length: {len(data)}\r\n\r\n".encode() + data


class _Previews(StandInCase):
    """A server per style over the tables series and people."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ports, cls.reads = {}, {}
        for style in STYLES:
            gen = cls.generate(style, ["series", "people"])
            config = json.loads((Path(gen["source_path"]) / "api_config.json").read_text(encoding="utf-8"))
            namespace = config.get("served", {}).get("soap_namespace") or ""
            by_table = {e["table"]: e for e in config["endpoints"]}
            cls.reads[style] = {t: read_of(style, e, namespace) for t, e in by_table.items()}
            cls.ports[style] = cls.start(gen)["port"]
        cls.watch = pg_connect(cls.database)
        cls.addClassCleanup(cls.watch.close)
        cls.pool = concurrent.futures.ThreadPoolExecutor(16)
        cls.addClassCleanup(cls.pool.shutdown)

    def read(self, style, table):
        method, path, body, headers = self.reads[style][table]
        status, _, raw = http(self.ports[style], method, path, body, headers)
        return status, raw

    def send(self, style, table):
        """A socket that has sent a read and reads nothing back."""
        s = socket.create_connection(("127.0.0.1", self.ports[style]), timeout=WAIT_S)
        s.sendall(request_bytes(*self.reads[style][table]))
        return s

    @contextlib.contextmanager
    def locked(self, table="series"):
        lock = pg_connect(self.database)
        try:
            lock.autocommit = False
            lock.cursor().execute(f"LOCK TABLE standin.{table} IN ACCESS EXCLUSIVE MODE")
            yield lock
        finally:
            lock.close()

    def waiting(self):
        """The preview servers' statements that wait on a lock."""
        with self.watch.cursor() as cur:
            cur.execute(
                "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                " AND application_name = 'corvane-preview' AND wait_event_type = 'Lock'"
            )
            return [r[0] for r in cur.fetchall()]

    def until(self, check, within=WAIT_S, what="the database's state"):
        return until(self, self.waiting, check, within, what)


class Cancelled(_Previews, unittest.TestCase):
    sidecar_env = ONE_PROCESS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        gen = cls.generate(
            "rest", ["series"], bundle_name="slow_writes", mutation_policy_by_table={"series": "read_write"}
        )
        cls.writes = cls.start(gen)["port"]

    def test_a_write_whose_client_went_away_is_rolled_back(self):
        body = json.dumps({"label": "written"})
        put = request_bytes("PUT", "/api/series/7", body, {"content-type": "application/json"})
        with self.locked():
            s = socket.create_connection(("127.0.0.1", self.writes), timeout=WAIT_S)
            s.sendall(put)
            self.until(lambda pids: len(pids) == 1, what="the write never reached the lock")
            s.close()
            self.until(lambda pids: not pids, STOPPED_WITHIN_S, "the write outlived its client")
        # Its transaction ended with it: the row is as it was, and the connection writes again.
        status, _, raw = http(self.writes, "GET", "/api/series/7")
        self.assertEqual((status, json.loads(raw)["label"]), (200, "item 7"))
        for label in ("again", "item 7"):
            status, _, raw = http(
                self.writes, "PUT", "/api/series/7", json.dumps({"label": label}), {"content-type": "application/json"}
            )
            self.assertEqual((status, json.loads(raw)["label"]), (200, label))

    def test_a_read_whose_client_went_away_stops_its_statement(self):
        for style in STYLES:
            with self.subTest(style=style), self.locked():
                s = self.send(style, "series")
                self.until(lambda pids: len(pids) == 1, what="the read never reached the lock")
                s.close()
                # The table is still locked: only a cancel ends the statement this soon.
                self.until(lambda pids: not pids, STOPPED_WITHIN_S, "the statement outlived its client")
                self.assertEqual(self.read(style, "people")[0], 200)
            self.assertEqual(self.read(style, "series")[0], 200)

    def test_a_connection_the_database_ends_frees_its_socket_for_the_next_client(self):
        # The driver closes a connection's socket itself when the database ends it; the next client
        # connections of the process may be given the same number and must be served, not reset.
        for style in STYLES:
            with self.subTest(style=style):
                with self.locked():
                    pending = self.pool.submit(self.read, style, "series")
                    [pid] = self.until(lambda pids: len(pids) == 1, what="the read never reached the lock")
                    with self.watch.cursor() as cur:
                        cur.execute("SELECT pg_terminate_backend(%s)", [pid])
                    self.assertIn(b"the database cannot be reached", pending.result(WAIT_S)[1])
                # Held open together, so that one of them takes the freed number.
                with answered(self, [self.send(style, "people") for _ in range(8)]) as answers:
                    answers()

    def test_reads_of_another_table_pass_more_reads_waiting_than_connections(self):
        for style in STYLES:
            with self.subTest(style=style), self.locked() as lock:
                with answered(self, [self.send(style, "series") for _ in range(8)]) as answers:
                    # Two reach the database, the others wait for a place: one stays free.
                    self.until(lambda pids: len(pids) == 2, what="the reads never reached the lock")
                    self.assertEqual([self.read(style, "people")[0] for _ in range(3)], [200] * 3)
                    self.assertEqual(http(self.ports[style], "GET", "/health")[0], 200)
                    self.assertEqual(len(self.waiting()), 2)
                    lock.rollback()
                    # Unlocked, the waiting reads are answered.
                    answers()

    def graphql(self, query, variables=None):
        body = json.dumps({"query": query, "variables": variables})
        return http(self.ports["graphql"], "POST", "/graphql", body, {"content-type": "application/json"})

    def test_a_graphql_request_over_the_row_budget_reads_nothing(self):
        def lists(n, limit="limit: 1000", more=""):
            return " ".join(f"a{i}: series({limit}) {more}{{ id }}" for i in range(n))

        unset = "query($l: Int) { " + lists(200, "limit: $l") + " }"
        # Near the largest query taken: every list at its default of 100.
        aliases = "".join(f"a{i}:series(limit:$l){{id}}" for i in range(3800))
        widest = "query($l:Int){" + aliases + "}"
        self.assertGreater(len(widest), 95_000)
        cases = [
            ("planned", f"{{ {lists(11)} }}", None, 11000),
            ("a fragment", f"{{ ...F }} fragment F on Query {{ {lists(11)} }}", None, 11000),
            ("a variable", "query($n: Int) { " + lists(11, "limit: $n") + " }", {"n": 1000}, 11000),
            ("fields of a row", f"{{ {lists(11)} t: series(limit: 1) {{ __typename id }} }}", None, 11001),
            ("a variable left unset", unset, None, 20000),
            ("a variable set to null", unset, {"l": None}, 20000),
            ("no limit at all", f"{{ {lists(101, 'offset: 0')} }}", None, 10100),
            ("a variable's default", "query($n: Int = 1000) { " + lists(11, "limit: $n") + " }", {"n": None}, 11000),
            (
                "an unset variable through the executor",
                "query($l: Int, $yes: Boolean!) { " + lists(200, "limit: $l", "@include(if: $yes) ") + " }",
                {"yes": True},
                20000,
            ),
            ("the widest query", widest, {}, 380000),
        ]
        with self.locked():
            for case, query, variables, asked in cases:
                with self.subTest(case=case):
                    status, _, raw = self.graphql(query, variables)
                    self.assertEqual(status, 400, raw)
                    [error] = json.loads(raw)["errors"]
                    self.assertEqual(error["extensions"]["code"], "too_many_rows")
                    self.assertIn(f"up to {asked} rows", error["message"])
                    self.assertEqual(self.waiting(), [])
        # Fields that do not run, or run once for two, are not counted; an unset limit reads its default.
        within = "{ " + lists(10) + " a9: series(limit: 1000) { id } t: series(limit: 1000) @skip(if: true) { id } }"
        unset = "query($l: Int) { a: series(limit: $l) { id } b: series(limit: $l) { __typename id } }"
        answers = [
            ("{ " + lists(10) + " }", None, {f"a{i}": 1000 for i in range(10)}),
            (within, None, {f"a{i}": 1000 for i in range(10)}),
            (unset, None, {"a": 100, "b": 100}),
            (unset, {"l": None}, {"a": 100, "b": 100}),
        ]
        for query, variables, lengths in answers:
            with self.subTest(query=query[-60:], variables=variables):
                status, _, raw = self.graphql(query, variables)
                self.assertEqual(status, 200, raw)
                self.assertEqual({k: len(v) for k, v in json.loads(raw)["data"].items()}, lengths)


class Bounded(_Previews, unittest.TestCase):
    sidecar_env = dict(ONE_PROCESS, CORVANE_PREVIEW_STATEMENT_TIMEOUT_S="1")
    # How each style answers a read past the bound.
    ANSWERS = {
        "rest": (504, b'"timeout"'),
        "graphql": (200, b'"timeout"'),
        "soap": (500, b"the database took too long"),
    }

    def test_a_read_past_the_bound_is_answered_and_stopped(self):
        for style in STYLES:
            with self.subTest(style=style), self.locked():
                # More than the process has connections: those waiting for one are bounded too.
                answers = list(self.pool.map(lambda _: self.read(style, "series"), range(5)))
                status, word = self.ANSWERS[style]
                for answered, raw in answers:
                    self.assertEqual(answered, status, raw)
                    self.assertIn(word, raw)
                self.until(lambda pids: not pids, what="the statements outlived the bound")
                self.assertEqual(self.read(style, "people")[0], 200)


class MySqlSlow(MySqlCase, unittest.TestCase):
    """A table of its own in the scratch MariaDB, locked by the test, and an account of its own for
    the servers, so the test sees their connections and no other test's."""

    TABLE = f"slow_{os.getpid()}"
    USER = f"slow_{os.getpid()}"

    @classmethod
    def setUpClass(cls):
        if mysql_settings() is None:
            raise unittest.SkipTest("CORVANE_TEST_MYSQL_HOST is not set (scripts/mysql.sh mysql_start)")
        mysql_admin(
            f"CREATE TABLE {cls.TABLE} (id int PRIMARY KEY, label varchar(20));"
            f" INSERT INTO {cls.TABLE} VALUES (1, 'one'), (2, 'two');",
            "corvane_shop",
        )
        cls.addClassCleanup(mysql_admin, f"DROP TABLE IF EXISTS {cls.TABLE}", "corvane_shop")
        host = mysql_settings()["host"]
        mysql_admin(
            f"CREATE USER '{cls.USER}'@'{host}' IDENTIFIED BY 'slow'; GRANT ALL ON corvane_shop.* TO '{cls.USER}'@'{host}'"
        )
        cls.addClassCleanup(mysql_admin, f"DROP USER IF EXISTS '{cls.USER}'@'{host}'")
        super().setUpClass()
        cls.db = dict(cls.db, username=cls.USER, password="slow")
        cls.ports = {}
        # One process: the cancelled reads and the others share its three connections.
        for name, env in (
            ("cancelled", ONE_PROCESS),
            ("bounded", {"CORVANE_PREVIEW_STATEMENT_TIMEOUT_S": "1", **IN_DB_LOCK_WAITS}),
        ):
            sc = Sidecar(env)
            cls.addClassCleanup(sc.close)
            sc.call("db.connect", {"database_type": "mysql", "connection_params": cls.db})
            params = {"api_type": "rest", "table_names": [cls.TABLE, "orders"], "schemas": ["corvane_shop"] * 2}
            gen = sc.call("gen.generate", dict(params, bundle_name=f"slow_{name}"))
            started = sc.call(
                "servers.start",
                {
                    "table_name": cls.TABLE,
                    "api_type": "rest",
                    "generation_id": gen["generation_id"],
                    "db_config": cls.db,
                    "display_name": None,
                },
            )
            cls.addClassCleanup(sc.call, "servers.stop", {"generation_id": gen["generation_id"]})
            cls.ports[name] = started["port"]
        cls.pool = concurrent.futures.ThreadPoolExecutor(4)
        cls.addClassCleanup(cls.pool.shutdown)

    @contextlib.contextmanager
    def admin(self):
        import pymysql

        conn = pymysql.connect(
            unix_socket=os.environ["CORVANE_TEST_MYSQL_SOCKET"],
            user=os.environ["CORVANE_TEST_MYSQL_ADMIN"],
            database="corvane_shop",
        )
        try:
            yield conn
        finally:
            conn.close()

    @contextlib.contextmanager
    def locked(self):
        with self.admin() as lock:
            with lock.cursor() as cur:
                cur.execute(f"LOCK TABLES {self.TABLE} WRITE")
            yield lock

    def waiting(self, lock):
        with lock.cursor() as cur:
            cur.execute(
                "SELECT id FROM information_schema.processlist WHERE user = %s AND command = 'Query'"
                " AND info LIKE %s",
                [self.USER, f"%{self.TABLE}%"],
            )
            return [r[0] for r in cur.fetchall()]

    def connections(self, conn):
        """The servers' connections to the database."""
        with conn.cursor() as cur:
            cur.execute("SELECT id FROM information_schema.processlist WHERE user = %s", [self.USER])
            return [r[0] for r in cur.fetchall()]

    def send(self, path):
        """A socket that has sent a GET of path to the "cancelled" server and reads nothing back."""
        s = socket.create_connection(("127.0.0.1", self.ports["cancelled"]), timeout=WAIT_S)
        s.sendall(request_bytes("GET", path, None, {}))
        return s

    def until(self, lock, check, within=WAIT_S, what="the database's state"):
        return until(self, lambda: self.waiting(lock), check, within, what)

    def test_a_read_whose_client_went_away_is_killed(self):
        port = self.ports["cancelled"]
        with self.locked() as lock:
            s = self.send(f"/api/{self.TABLE}/1")
            self.until(lock, lambda found: len(found) == 1, what="the read never reached the lock")
            s.close()
            self.until(lock, lambda found: not found, STOPPED_WITHIN_S, "the statement outlived its client")
            self.assertEqual(http(port, "GET", "/api/orders/1")[0], 200)
        self.assertEqual(http(port, "GET", f"/api/{self.TABLE}/1")[0], 200)

    def test_cancels_racing_their_statements_end_fail_no_other_read(self):
        # Each read of the locked table loses its client about when its lock goes, so its statement
        # ends about when its KILL is sent; the reads of another table, on the same connections
        # meanwhile, must all be answered.
        port, done, answers = self.ports["cancelled"], threading.Event(), []

        def reader():
            conn = HTTPConnection("127.0.0.1", port, timeout=WAIT_S)
            try:
                while not done.is_set():
                    conn.request("GET", "/api/orders/1")
                    response = conn.getresponse()
                    answers.append((response.status, response.read()))
            finally:
                conn.close()

        readers = [self.pool.submit(reader) for _ in range(2)]
        try:
            with self.locked() as lock, lock.cursor() as cur:
                for i in range(RACES):
                    with self.send(f"/api/{self.TABLE}/1") as s:
                        found = self.until(
                            lock,
                            lambda found: len(found) == 1 or select.select([s], [], [], 0)[0],
                            what="the read never reached the lock",
                        )
                        if not found:  # answered before it waited: stopped by the KILL meant for another
                            self.fail(f"a read nobody cancelled was answered: {s.recv(200)!r}")
                        # The client leaves just before or just after its statement can end.
                        ends = (s.close, lambda: cur.execute("UNLOCK TABLES"))
                        for end in ends if i % 2 else reversed(ends):
                            end()
                    cur.execute(f"LOCK TABLES {self.TABLE} WRITE")
        finally:
            done.set()
            for r in readers:
                r.result()
        self.assertGreater(len(answers), RACES)
        self.assertEqual([a for a in answers if a[0] != 200], [])
        self.assertEqual(http(port, "GET", f"/api/{self.TABLE}/1")[0], 200)

    def test_a_connection_the_database_ends_is_let_go(self):
        # Busy, its read is answered as unreachable, and the socket number the library freed may be
        # the next client's; idle, it goes before a read would meet it.
        port = self.ports["cancelled"]
        with self.locked() as lock:
            pending = self.pool.submit(http, port, "GET", f"/api/{self.TABLE}/1")
            [thread] = self.until(lock, lambda found: len(found) == 1, what="the read never reached the lock")
            with lock.cursor() as cur:
                cur.execute(f"KILL CONNECTION {thread}")
            self.assertIn(b"the database cannot be reached", pending.result(WAIT_S)[2])
        # Held open together, so that one of them takes the freed number.
        clients = [self.send("/api/orders/1") for _ in range(8)]
        with answered(self, clients) as answers:
            answers()
        with self.admin() as conn, conn.cursor() as cur:
            for thread in self.connections(conn):
                cur.execute(f"KILL CONNECTION {thread}")
            # Gone from the server, so their ends have reached the servers' processes.
            until(self, lambda: self.connections(conn), lambda found: not found, what="the killed connections")
        self.assertEqual([http(port, "GET", "/api/orders/1")[0] for _ in range(3)], [200] * 3)

    def test_a_read_past_the_bound_is_answered_and_killed(self):
        port = self.ports["bounded"]
        with self.locked() as lock:
            status, _, raw = http(port, "GET", f"/api/{self.TABLE}?per_page=5")
            self.assertEqual(status, 504, raw)
            self.assertIn(b'"timeout"', raw)
            self.until(lock, lambda found: not found, what="the statement outlived the bound")
            self.assertEqual(http(port, "GET", "/api/orders/1")[0], 200)


if __name__ == "__main__":
    unittest.main()
