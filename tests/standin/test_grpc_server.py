"""The gRPC preview server against hostile clients, bad input and tokens, and array columns with
NULL elements, through the real sidecar and grpcio clients (raw sockets for what grpcio would
never send)."""

import collections
import contextlib
import decimal
import json
import math
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import psycopg2
import psycopg2.extras

import hostile
import pool_procs
import proc_counts
from sidecar_client import (
    IN_DB_LOCK_WAITS,
    RESOURCES,
    WAIT_S,
    MySqlCase,
    StandInCase,
    mysql_admin,
    mysql_settings,
    pg_settings,
)

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402
import test_tokens  # noqa: E402

# Far below "never", which is what a stopped server gives, and far above a loaded machine's pauses.
ANSWER_S = 5
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"

FIXTURE = r"""
CREATE TABLE standin.arrays (
  id integer PRIMARY KEY, words text[], counts integer[], bigs bigint[], ratios double precision[],
  flags boolean[], amounts numeric[], blobs bytea[], docs jsonb[], stamps timestamptz[]);
INSERT INTO standin.arrays VALUES
  (1, '{a,NULL,""}', '{1,NULL,-2}', '{9223372036854775807,NULL,-9223372036854775808}', '{NaN,NULL,1.5,-Infinity}',
   '{true,NULL,false}', '{1.10,NULL,NaN,0.000000000000000000000001}', '{"\\x00ff",NULL}',
   ARRAY['{"a": 1.10000000000000000001}'::jsonb, NULL, '[]'], ARRAY['2024-02-29 10:00:00.5+00'::timestamptz, NULL]),
  (2, '{NULL}', '{}', NULL, NULL, NULL, NULL, NULL, NULL, NULL);
CREATE TABLE standin.shorts (id smallint PRIMARY KEY, label text);
INSERT INTO standin.shorts VALUES (1, 'one');
CREATE TABLE standin.string_element (id integer PRIMARY KEY, tags text[]);
CREATE TABLE standin.bulky (id integer PRIMARY KEY, body text);
INSERT INTO standin.bulky SELECT n, repeat('x', 2000) FROM generate_series(1, 3000) AS n;
"""


def _varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def _field(number, value):
    """One field on the wire: ints as varints, bytes length-delimited."""
    if isinstance(value, int):
        return _varint(number << 3) + _varint(value)
    return _varint(number << 3 | 2) + _varint(len(value)) + value


class GrpcCase(StandInCase):
    tables = ["series", "pairs", "arrays", "shorts", "bulky"]
    bundle = "hostile"
    extra = {}
    fixture = ""  # more tables of the class's own

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = dict(pg_settings(), database=cls.database)
        conn = psycopg2.connect(
            host=s["host"], port=int(s["port"]), dbname=s["database"], user=s["username"], password=s["password"]
        )
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(FIXTURE + cls.fixture)
        conn.close()
        cls.gen = cls.generate("grpc", cls.tables, bundle_name=cls.bundle, **cls.extra)
        cls.port = cls.start(cls.gen)["port"]
        cls.service = f"{cls.bundle}.{cls.bundle.capitalize()}Service"
        cls.channel = cls.open_channel()
        cls.addClassCleanup(cls.channel.close)
        cls.found = grpc_runtime.ReflectionClient(cls.channel).descriptors([cls.service])

    @classmethod
    def open_channel(cls, own_connection=False):
        options = [("grpc.use_local_subchannel_pool", 1)] if own_connection else []
        return grpc.insecure_channel(f"127.0.0.1:{cls.port}", options=options)

    def stub(self, name, channel=None, raw=False):
        m = self.found.service(self.service).methods_by_name[name]
        inp, out = self.found.message_class(m.input_type.full_name), self.found.message_class(m.output_type.full_name)
        kind = f"{'stream' if m.client_streaming else 'unary'}_{'stream' if m.server_streaming else 'unary'}"
        serialize = (lambda b: b) if raw else inp.SerializeToString
        return inp, getattr(channel or self.channel, kind)(f"/{self.service}/{name}", serialize, out.FromString)

    def assert_refused(self, code, call, *args, **kwargs):
        with self.assertRaises(grpc.RpcError) as refused:
            result = call(*args, **kwargs)
            if hasattr(result, "__iter__") and not hasattr(result, "SerializeToString"):
                list(result)
        self.assertEqual(refused.exception.code(), code, refused.exception.details())
        return refused.exception.details()


class HostileClients(GrpcCase, unittest.TestCase):
    def answered(self):
        """Normal calls on a connection of their own are answered while the hostile clients hold on."""
        with self.open_channel(own_connection=True) as channel:
            inp, get = self.stub("GetSeries", channel)
            for n in (1, 700, 1500):
                self.assertEqual(get(inp(id=n), timeout=ANSWER_S).label, f"item {n}")
            inp, listing = self.stub("ListSeries", channel)
            self.assertEqual(len(listing(inp(limit=100), timeout=ANSWER_S).items), 100)

    def held_lookups(self, channels, per_channel):
        """Bidirectional streams that got one answer and then neither send nor end."""
        release = threading.Event()
        held = []

        def keys(inp):
            yield inp(id=1)
            release.wait(WAIT_S)

        for channel in channels:
            inp, lookup = self.stub("LookupSeries", channel)
            for _ in range(per_channel):
                call = lookup(keys(inp), timeout=WAIT_S)
                self.assertEqual(next(call).label, "item 1")  # the server serves this stream
                held.append(call)

        def end():
            release.set()
            for call in held:
                self.assertEqual(list(call), [])

        return end

    def unread_streams(self, count):
        """Server streams of megabytes whose client read one message and stopped reading."""
        inp, stream = self.stub("StreamBulky")
        calls = [stream(inp(limit=0), timeout=WAIT_S) for _ in range(count)]
        for call in calls:
            self.assertEqual(next(call).id, 1)
        return lambda: [call.cancel() for call in calls]

    def sockets(self, count, first_bytes):
        held = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
            if first_bytes:
                s.sendall(first_bytes)
            held.append(s)
        return lambda: [s.close() for s in held]

    def test_held_streams_and_slow_peers_never_stop_normal_calls(self):
        cases = [
            ("16 bidirectional streams held on one connection", lambda: self.held_lookups([self.channel], 16)),
            (
                "16 connections holding 4 streams each",
                lambda: self.held_lookups([self.open_channel(own_connection=True) for _ in range(16)], 4),
            ),
            ("16 server streams their clients stopped reading", lambda: self.unread_streams(16)),
            ("64 connections that send nothing", lambda: self.sockets(64, b"")),
            ("32 connections stopped half-way through the preface", lambda: self.sockets(32, PREFACE[:10])),
            ("32 connections stopped after their settings", lambda: self.sockets(32, PREFACE + SETTINGS)),
        ]
        for name, hold in cases:
            with self.subTest(name):
                end = hold()
                try:
                    self.answered()
                finally:
                    end()
                self.answered()

    def test_oversize_frames_and_messages_are_refused_alone(self):
        # A frame longer than the connection's settings allow ends that connection only.
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S) as s:
            s.sendall(PREFACE + SETTINGS + b"\xff\xff\xff\x00\x00\x00\x00\x00\x01" + b"\x00" * 1024)
            while s.recv(65536):
                pass
        self.answered()
        _, get = self.stub("GetSeries", raw=True)
        self.assert_refused(
            grpc.StatusCode.RESOURCE_EXHAUSTED, get, _field(1, 1) + _field(2, b"x" * (1 << 20)), timeout=WAIT_S
        )
        self.answered()


class PeerLimit(GrpcCase, unittest.TestCase):
    sidecar_env = {"CORVANE_PREVIEW_MAX_CALLS_PER_PEER": "4"}
    bundle = "limited"
    tables = ["series"]

    def test_one_address_holds_at_most_its_share_of_calls(self):
        release = threading.Event()

        def keys(inp):
            yield inp(id=1)
            release.wait(WAIT_S)

        inp, lookup = self.stub("LookupSeries")
        held = [lookup(keys(inp), timeout=WAIT_S) for _ in range(4)]
        for call in held:
            next(call)
        get_inp, get = self.stub("GetSeries")
        details = self.assert_refused(grpc.StatusCode.RESOURCE_EXHAUSTED, get, get_inp(id=2), timeout=WAIT_S)
        self.assertEqual(details, "too many calls in progress from this address")
        release.set()
        for call in held:
            list(call)  # each stream's end comes after the server has let go of it
        self.assertEqual(get(get_inp(id=2), timeout=WAIT_S).label, "item 2")


class BadInput(GrpcCase, unittest.TestCase):
    bundle = "checked"
    tables = ["series", "pairs", "shorts"]

    def test_requests_that_do_not_fit_are_invalid_arguments(self):
        cases = [
            ("a key sent as text", "GetSeries", _field(1, b"12")),
            ("a varint longer than 64 bits", "GetSeries", _varint(1 << 3) + b"\xff" * 10 + b"\x01"),
            ("bytes that are no message", "GetSeries", b"\xff\xff\xff"),
            ("a message cut short", "GetSeries", _field(1, 5)[:1]),
            ("a lone surrogate in a text key", "GetPairs", _field(1, b"\xed\xa0\x80") + _field(2, 1)),
            ("a NUL in a text key", "GetPairs", _field(1, b"e\x00u") + _field(2, 1)),
            ("a negative limit", "ListSeries", _field(1, -1)),
            ("a negative offset on a stream", "StreamSeries", _field(2, -5)),
        ]
        for name, method, raw in cases:
            with self.subTest(name):
                _, call = self.stub(method, raw=True)
                details = self.assert_refused(grpc.StatusCode.INVALID_ARGUMENT, call, raw, timeout=WAIT_S)
                for internal in ("Error", "Exception", "Traceback", "deserializ", "parsing"):
                    self.assertNotIn(internal, details)
        # A key its column cannot hold names no row, as any missing key.
        _, get = self.stub("GetShorts", raw=True)
        self.assert_refused(grpc.StatusCode.NOT_FOUND, get, _field(1, 70000), timeout=WAIT_S)
        _, collect = self.stub("CollectPairs", raw=True)
        good = _field(1, b"eu") + _field(2, 1)
        self.assert_refused(
            grpc.StatusCode.INVALID_ARGUMENT, collect, iter([good, _field(1, b"\xed\xa0\x80")]), timeout=WAIT_S
        )
        # Keys are collected like a page: 1000 at the most.
        self.assertEqual(len(collect(iter([good] * 1000), timeout=WAIT_S).items), 1000)
        self.assert_refused(grpc.StatusCode.RESOURCE_EXHAUSTED, collect, iter([good] * 1001), timeout=WAIT_S)
        # The bundle's README says so.
        readme = " ".join((Path(self.gen["source_path"]) / "README.md").read_text().split())
        for limit in ("a request may be 64 KiB", "a Collect 1,000 keys", "CORVANE_PREVIEW_STATEMENT_TIMEOUT_S"):
            self.assertIn(limit, readme)

    def test_fields_of_a_newer_client_are_ignored(self):
        _, get = self.stub("GetSeries", raw=True)
        self.assertEqual(get(_field(1, 3) + _field(9, b"later"), timeout=WAIT_S).label, "item 3")


class Tokens(GrpcCase, unittest.TestCase):
    sidecar_env = {"CORVANE_PREVIEW_JWT_SECRET": test_tokens.SECRET}
    bundle = "tokened"
    tables = ["series"]
    extra = {"abac_policy": test_tokens.POLICY}

    def test_the_token_cases_of_every_style_in_every_call_shape(self):
        get_inp, get = self.stub("GetSeries")
        list_inp, stream = self.stub("StreamSeries")
        for case, authorization, accepted in test_tokens.cases():
            with self.subTest(case=case):
                metadata = [("authorization", authorization)]
                if accepted:
                    self.assertEqual(get(get_inp(id=1), metadata=metadata, timeout=WAIT_S).label, "item 1")
                    self.assertEqual(len(list(stream(list_inp(limit=2), metadata=metadata, timeout=WAIT_S))), 2)
                    continue
                for call, request in [(get, get_inp(id=1)), (stream, list_inp(limit=2))]:
                    details = self.assert_refused(
                        grpc.StatusCode.UNAUTHENTICATED, call, request, metadata=metadata, timeout=WAIT_S
                    )
                    self.assertEqual(details, test_tokens.REFUSED)
        # Without a token the caller is anonymous, whom no rule allows.
        self.assert_refused(grpc.StatusCode.PERMISSION_DENIED, get, get_inp(id=1), timeout=WAIT_S)


def _wait_for(condition, what):
    deadline = time.monotonic() + WAIT_S
    while (value := condition()) is None:
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting for {what}")
        time.sleep(0.02)
    return value


class Statements:
    """A mixin for a GrpcCase over series and pairs: the database's view of the server's
    statements, and a lock on series held by the test."""

    tables = ["series", "pairs"]

    def keeper(self, gen=None):
        servers = self.sc.call("servers.list", {})["servers"]
        return next(s["pid"] for s in servers if s["generation_id"] == (gen or self.gen)["generation_id"])

    def waiting_on_lock(self):
        """How many of the server's statements wait on the lock the test holds."""
        if getattr(self, "watcher", None) is None:
            self.watcher = self.db_connection()
            self.addCleanup(setattr, self, "watcher", None)
        with self.watcher.cursor() as cur:
            cur.execute(
                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                " AND application_name = 'corvane-preview' AND wait_event_type = 'Lock'"
            )
            return cur.fetchone()[0]

    def waiting_by_worker(self, workers):
        """{worker pid: its statements that wait on the lock the test holds}."""
        with self.watcher.cursor() as cur:
            cur.execute(
                "SELECT client_port FROM pg_stat_activity WHERE datname = current_database()"
                " AND application_name = 'corvane-preview' AND wait_event_type = 'Lock'"
            )
            ports = [port for (port,) in cur.fetchall()]
        return collections.Counter(pid for port in ports for pid in proc_counts.connections_by_process(workers, port))

    def db_connection(self):
        s = dict(pg_settings(), database=self.database)
        conn = psycopg2.connect(
            host=s["host"], port=int(s["port"]), dbname=s["database"], user=s["username"], password=s["password"]
        )
        conn.autocommit = True
        self.addCleanup(conn.close)
        return conn

    def locked(self):
        """A connection holding every other reader of the series table off until it rolls back."""
        conn = self.db_connection()
        conn.autocommit = False
        conn.cursor().execute("LOCK TABLE standin.series IN ACCESS EXCLUSIVE MODE")
        self.addCleanup(conn.rollback)
        return conn

    def assert_other_tables_answer(self):
        inp, get = self.stub("GetPairs")
        self.assertEqual(get(inp(region="eu", code=2), timeout=ANSWER_S).label, "eu two")


class LateCalls(Statements):
    def test_calls_past_their_deadline_stop_their_statements_and_leave_room(self):
        inp, get = self.stub("GetSeries")
        lock = self.locked()
        # Two, as many as the gRPC process has threads of its own.
        late = [get.future(inp(id=n), timeout=2) for n in (6, 7)]
        # (A machine too slow to get them there in time makes the rest trivially true, not false.)
        _wait_for(lambda: True if self.waiting_on_lock() == 2 or any(c.done() for c in late) else None, "the calls")
        self.assertIn(self.road(), ("a thread", "a worker"))
        for call in late:
            self.assertEqual(call.exception(timeout=WAIT_S).code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        # The lock is still held: only the cancel ends the statements.
        _wait_for(lambda: True if self.waiting_on_lock() == 0 else None, "the statements to be cancelled")
        self.assert_other_tables_answer()
        lock.rollback()
        self.assertEqual(get(inp(id=8), timeout=ANSWER_S).label, "item 8")


class Deadlines(LateCalls, GrpcCase, unittest.TestCase):
    """A server that has no worker yet answers its first calls on threads of its own."""

    bundle = "deadlines"

    def road(self):
        return "a worker" if pool_procs.named(self.keeper(), pool_procs.WORKER) else "a thread"

    def test_calls_past_their_deadline_stop_their_statements_and_leave_room(self):
        super().test_calls_past_their_deadline_stop_their_statements_and_leave_room()
        self.assertEqual(self.road(), "a thread")


class StatementBound(Statements, GrpcCase, unittest.TestCase):
    bundle = "bounded"
    sidecar_env = {"CORVANE_PREVIEW_STATEMENT_TIMEOUT_S": "1"}

    def test_a_statement_past_the_bound_ends_its_call_and_stops(self):
        inp, get = self.stub("GetSeries")
        lock = self.locked()
        # The caller would wait far longer: the bundle's bound ends the call.
        details = self.assert_refused(grpc.StatusCode.DEADLINE_EXCEEDED, get, inp(id=4), timeout=WAIT_S)
        self.assertEqual(details, "the database took too long")
        self.assertEqual(self.waiting_on_lock(), 0)
        self.assert_other_tables_answer()
        lock.rollback()
        self.assertEqual(get(inp(id=4), timeout=ANSWER_S).label, "item 4")


class Lifecycle(LateCalls, GrpcCase, unittest.TestCase):
    bundle = "cycled"
    # Workers from the start, so there are some to end; few processes, so that the calls parked on
    # a locked table hold few of the database's connections (suites run side by side on one).
    sidecar_env = {"CORVANE_PREVIEW_MIN_PROCESSES": "3", "CORVANE_PREVIEW_PROCESSES": "4", **IN_DB_LOCK_WAITS}
    KEPT = 2  # the workers kept beside the serving process
    SIZE = 3  # the most workers it runs: its processes but the serving one
    SHARE = 4  # the calls of one table in progress at once: two thirds of the workers' six places

    def road(self):
        return "a worker"  # once workers run, they take every call

    def workers(self, gen=None, at_least=KEPT):
        keeper = self.keeper(gen)
        return _wait_for(
            lambda: found
            if len(found := [p.pid for p in pool_procs.named(keeper, pool_procs.WORKER)]) >= at_least
            else None,
            "the workers",
        )

    def assert_ended(self, pids):
        """Every worker ends with its server: none is left holding a database connection."""
        _wait_for(lambda: True if not pool_procs.running(pids) else None, f"{pids} to end")

    def test_a_worker_that_dies_is_replaced(self):
        victim = self.workers()[0]
        os.kill(victim, signal.SIGKILL)
        self.assert_ended([victim])
        inp, get = self.stub("GetSeries")
        # An idle worker that ends takes no call with it.
        for n in range(1, 21):
            self.assertEqual(get(inp(id=n), timeout=WAIT_S).label, f"item {n}")
        self.assertNotIn(victim, self.workers())

    def test_a_worker_killed_mid_call_fails_that_call_alone(self):
        inp, get = self.stub("GetSeries")
        lock = self.locked()
        calls = [get.future(inp(id=n), timeout=WAIT_S) for n in (1, 2)]
        _wait_for(lambda: True if self.waiting_on_lock() == 2 else None, "both calls in the workers")
        # The worker holding fewest of them: one call, or both when one worker took the two.
        held = self.waiting_by_worker(self.workers())
        victim, killed = min(held.items(), key=lambda item: item[1])
        os.kill(victim, signal.SIGKILL)
        failed = _wait_for(
            lambda: done if len(done := [c for c in calls if c.done()]) >= killed else None, "the killed worker's calls"
        )
        self.assertEqual([c.code() for c in failed], [grpc.StatusCode.UNAVAILABLE] * killed)
        lock.rollback()
        for other in (c for c in calls if c not in failed):
            self.assertEqual(other.result().label, f"item {calls.index(other) + 1}")
        self.assertNotIn(victim, self.workers())
        self.assertEqual(get(inp(id=3), timeout=WAIT_S).label, "item 3")

    def test_cancelled_calls_stop_their_statements_and_leave_no_worker_busy(self):
        inp, get = self.stub("GetSeries")
        lock = self.locked()
        # More calls than one table may hold: some wait for a place when they are cancelled.
        calls = [get.future(inp(id=n), timeout=WAIT_S) for n in range(1, self.SHARE + 4)]
        waiting = _wait_for(lambda: n if (n := self.waiting_on_lock()) >= self.SHARE else None, "the table's places")
        self.assertEqual(waiting, self.SHARE)
        for call in calls:
            call.cancel()
        # With the lock still held, the workers' statements end.
        _wait_for(lambda: True if self.waiting_on_lock() == 0 else None, "the statements to be cancelled")
        lock.rollback()
        answers = hostile.at_once(2 * self.SIZE, lambda: get(inp(id=5), timeout=WAIT_S).label)
        self.assertEqual(answers, ["item 5"] * 2 * self.SIZE)

    def test_reads_waiting_on_a_locked_table_leave_the_others_answered(self):
        inp, get = self.stub("GetSeries")
        lock = self.locked()
        # 24: three times what one table may hold; those beyond its places wait holding nothing.
        count = 3 * self.SHARE
        calls = [get.future(inp(id=n), timeout=WAIT_S) for n in range(1, count + 1)]
        _wait_for(lambda: True if self.waiting_on_lock() == self.SHARE else None, "the table's places taken")
        for _ in range(3):
            self.assert_other_tables_answer()
        self.assertEqual(self.waiting_on_lock(), self.SHARE)
        lock.rollback()
        self.assertEqual([c.result().label for c in calls], [f"item {n}" for n in range(1, count + 1)])

    def test_the_spare_copy_and_every_worker_killed_under_callers_are_replaced(self):
        keeper = self.keeper()
        (spare,) = pool_procs.named(keeper, pool_procs.SPARE)
        workers = self.workers()
        outcomes, lock, stop = collections.Counter(), threading.Lock(), threading.Event()

        def caller(n):
            inp, get = self.stub("GetSeries")
            while not stop.is_set():
                try:
                    self.assertEqual(get(inp(id=n), timeout=WAIT_S).label, f"item {n}")
                    outcome = "answered"
                except grpc.RpcError as err:
                    outcome = err.code().name
                with lock:
                    outcomes[outcome] += 1

        def answered():
            with lock:
                return outcomes["answered"]

        callers = [threading.Thread(target=caller, args=(n,)) for n in range(1, 17)]
        for t in callers:
            t.start()
        try:
            # The callers keep workers busy: more start than the kept ones.
            workers = self.workers(at_least=self.KEPT + 1)
            os.kill(spare.pid, signal.SIGKILL)
            for pid in workers:
                os.kill(pid, signal.SIGKILL)
            self.assert_ended([spare.pid, *workers])
            before = answered()
            # A new copy starts and forks new workers, which answer the callers again.
            (new,) = _wait_for(lambda: pool_procs.named(keeper, pool_procs.SPARE) or None, "a new spare copy")
            self.assertNotEqual(new.pid, spare.pid)
            self.assertEqual(new.ppid, pool_procs.server(keeper))
            forked = _wait_for(
                lambda: [p for p in pool_procs.named(keeper, pool_procs.WORKER) if p.ppid == new.pid] or None,
                "workers of the new copy",
            )
            self.assertTrue(forked)
            _wait_for(lambda: True if answered() >= before + 500 else None, "the callers answered again")
        finally:
            stop.set()
            for t in callers:
                t.join()
        # Every call was answered: those the killed workers held (two each at most) as unavailable,
        # none left waiting.
        self.assertEqual(set(outcomes) - {"answered", "UNAVAILABLE"}, set(), outcomes)
        self.assertLessEqual(outcomes["UNAVAILABLE"], 2 * len(workers), outcomes)
        _wait_for(lambda: True if not pool_procs.zombies(keeper) else None, "no zombie left")

    def test_a_stopped_worker_leaves_no_caller_waiting(self):
        outcomes, done, lock, stop = collections.Counter(), collections.Counter(), threading.Lock(), threading.Event()

        def caller(n):
            inp, get = self.stub("GetSeries")
            while not stop.is_set():
                try:
                    self.assertEqual(get(inp(id=n), timeout=WAIT_S).label, f"item {n}")
                    outcome = "answered"
                except grpc.RpcError as err:
                    outcome = err.code().name
                with lock:
                    outcomes[outcome] += 1
                    done[n] += 1

        def calls():
            with lock:
                return dict(done)

        callers = [threading.Thread(target=caller, args=(n,)) for n in range(1, 17)]
        for t in callers:
            t.start()
        victim = None
        try:
            # The callers keep more workers busy than the kept ones; one of them stops.
            victim = self.workers(at_least=self.KEPT + 1)[-1]
            os.kill(victim, signal.SIGSTOP)
            before = calls()
            # Every caller goes on, answered by another worker or told the call failed, while the
            # stopped one stays stopped.
            _wait_for(
                lambda: True if all(calls().get(n, 0) - before.get(n, 0) >= 3 for n in range(1, 17)) else None,
                "every caller to go on",
            )
        finally:
            stop.set()
            if victim is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(victim, signal.SIGCONT)
            for t in callers:
                t.join()
        self.assertEqual(set(outcomes) - {"answered", "UNAVAILABLE"}, set(), outcomes)

    def test_a_restart_serves_on_the_same_port_and_a_stop_ends_the_workers(self):
        gen = self.generate("grpc", ["series"], bundle_name="cycled")
        port = self.start(gen)["port"]
        before = self.workers(gen)
        restarted = self.sc.call("servers.restart", {"generation_id": gen["generation_id"]})
        self.assertEqual(restarted["port"], port)
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            inp, get = self.stub("GetSeries", channel)
            self.assertEqual(get(inp(id=9), timeout=WAIT_S).label, "item 9")
        self.assert_ended(before)
        after = self.workers(gen)
        self.sc.call("servers.stop", {"generation_id": gen["generation_id"]})
        self.assert_ended(after)


REPEATS = r"""
CREATE TYPE standin.shade AS ENUM ('light', 'dark');
CREATE TABLE standin.repeats (
  id integer PRIMARY KEY, label text, note text NOT NULL, shade standin.shade, price numeric(8, 6),
  tags text[], grid integer[], secret text);
INSERT INTO standin.repeats SELECT n,
  (ARRAY['one', 'two', NULL])[1 + n % 3],
  (ARRAY['', 'x'])[1 + n % 2],
  (ARRAY['light', 'dark', NULL])[1 + n % 3]::standin.shade,
  (ARRAY[1.5, 0.000001, NULL])[1 + n % 3],
  CASE n % 4 WHEN 0 THEN ARRAY['a', NULL] WHEN 1 THEN '{}' WHEN 2 THEN ARRAY['b', 'c'] END,
  CASE n % 2 WHEN 0 THEN '{{1,2},{3,NULL}}'::integer[] ELSE '{5}' END,
  'hidden ' || n % 2
FROM generate_series(1, 24) AS n;
"""


class RepeatedValues(GrpcCase, unittest.TestCase):
    """Pages whose values repeat, which the server writes once per distinct value: every kind of
    field against protobuf's own messages of the same rows."""

    bundle = "repeats"
    tables = ["repeats"]
    extra = {"abac_policy": {"rules": [], "masks_by_table": {"repeats": ["secret"]}}}
    fixture = REPEATS

    def test_a_page_of_repeated_values_is_what_protobuf_writes(self):
        run = subprocess.run(
            [sys.executable, str(Path(__file__).with_name("grpc_rows_check.py")), self.gen["source_path"]],
            capture_output=True,
            text=True,
            env=dict(
                os.environ,
                CORVANE_DB_HOST=self.db["host"],
                CORVANE_DB_PORT=str(self.db["port"]),
                CORVANE_DB_NAME=self.db["database"],
                CORVANE_DB_USER=self.db["username"],
                CORVANE_DB_PASSWORD=self.db["password"],
            ),
            timeout=WAIT_S,
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        found = json.loads(run.stdout)
        self.assertEqual((found["pages"], found["wire"], found["differ"]), (25, True, []))


class MySqlDeadlines(MySqlCase, unittest.TestCase):
    """A table of its own in the scratch MariaDB, locked by the test, beside the shop's orders."""

    TABLE = f"slowgrpc_{os.getpid()}"

    @classmethod
    def setUpClass(cls):
        if mysql_settings() is None:
            raise unittest.SkipTest("CORVANE_TEST_MYSQL_HOST is not set (scripts/mysql.sh mysql_start)")
        mysql_admin(
            f"CREATE TABLE {cls.TABLE} (id int PRIMARY KEY, label varchar(20)); INSERT INTO {cls.TABLE} VALUES (1, 'one');",
            "corvane_shop",
        )
        cls.addClassCleanup(mysql_admin, f"DROP TABLE IF EXISTS {cls.TABLE}", "corvane_shop")
        super().setUpClass()
        params = {"api_type": "grpc", "table_names": [cls.TABLE, "orders"], "schemas": ["corvane_shop"] * 2}
        gen = cls.sc.call("gen.generate", dict(params, bundle_name="slowgrpc"))
        started = cls.sc.call(
            "servers.start",
            {"table_name": cls.TABLE, "api_type": "grpc", "generation_id": gen["generation_id"], "db_config": cls.db},
        )
        cls.channel = grpc.insecure_channel(f"127.0.0.1:{started['port']}")
        cls.addClassCleanup(cls.channel.close)
        service = "slowgrpc.SlowgrpcService"
        found = grpc_runtime.ReflectionClient(cls.channel).descriptors([service])
        cls.stubs = {}
        for name, method in found.service(service).methods_by_name.items():
            if name.startswith("Get"):
                inp = found.message_class(method.input_type.full_name)
                out = found.message_class(method.output_type.full_name)
                call = cls.channel.unary_unary(f"/{service}/{name}", inp.SerializeToString, out.FromString)
                cls.stubs["orders" if name == "GetOrders" else "locked"] = (inp, call)

    def waiting(self, lock):
        with lock.cursor() as cur:
            cur.execute(
                "SELECT id FROM information_schema.processlist WHERE user = %s AND command = 'Query' AND info LIKE %s",
                [self.db["username"], f"%{self.TABLE}%"],
            )
            return cur.fetchall()

    def test_a_call_past_its_deadline_has_its_statement_killed(self):
        import pymysql

        inp, get = self.stubs["locked"]
        lock = pymysql.connect(
            unix_socket=os.environ["CORVANE_TEST_MYSQL_SOCKET"],
            user=os.environ["CORVANE_TEST_MYSQL_ADMIN"],
            database="corvane_shop",
        )
        self.addCleanup(lock.close)
        with lock.cursor() as cur:
            cur.execute(f"LOCK TABLES {self.TABLE} WRITE")
        late = get.future(inp(id=1), timeout=2)
        _wait_for(lambda: True if self.waiting(lock) or late.done() else None, "the call")
        self.assertEqual(late.exception(timeout=WAIT_S).code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        # The table stays locked: only the kill ends the statement.
        _wait_for(lambda: True if not self.waiting(lock) else None, "the statement to be killed")
        orders_inp, get_order = self.stubs["orders"]
        self.assertEqual(get_order(orders_inp(id=1), timeout=ANSWER_S).id, 1)
        with lock.cursor() as cur:
            cur.execute("UNLOCK TABLES")
        self.assertEqual(get(inp(id=1), timeout=ANSWER_S).label.value, "one")


class NullElements(GrpcCase, unittest.TestCase):
    bundle = "arrays"
    tables = ["arrays"]

    def database_rows(self):
        s = dict(pg_settings(), database=self.database)
        conn = psycopg2.connect(
            host=s["host"], port=int(s["port"]), dbname=s["database"], user=s["username"], password=s["password"]
        )
        psycopg2.extras.register_default_jsonb(conn, loads=lambda s: json.loads(s, parse_float=decimal.Decimal))
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT * FROM standin.arrays ORDER BY id")
                names = [d[0] for d in cur.description]
                return [dict(zip(names, r)) for r in cur.fetchall()]
        finally:
            conn.close()

    @staticmethod
    def same(column, sent, stored):
        if stored is None:
            return not sent.HasField("value")
        if not sent.HasField("value"):
            return False
        v = sent.value
        if column == "ratios":
            return (math.isnan(v) and math.isnan(stored)) or v == stored
        if column == "amounts":
            got = decimal.Decimal(v)
            return (got.is_nan() and stored.is_nan()) or got == stored
        if column == "blobs":
            return v == bytes(stored)
        if column == "docs":
            return json.loads(v, parse_float=decimal.Decimal) == stored
        if column == "stamps":
            return v == stored.isoformat()
        return v == stored

    def test_null_elements_come_back_in_place_in_every_element_kind(self):
        inp, listing = self.stub("ListArrays")
        sent = listing(inp(limit=10), timeout=WAIT_S).items
        stored = self.database_rows()
        self.assertEqual([r.id for r in sent], [r["id"] for r in stored])
        for message, row in zip(sent, stored):
            for column, values in row.items():
                if column == "id":
                    continue
                with self.subTest(id=row["id"], column=column):
                    # A NULL array is absent, an empty one present without items.
                    self.assertEqual(message.HasField(column), values is not None)
                    elements = list(getattr(message, column).items)
                    self.assertEqual(len(elements), len(values or []))
                    for element, value in zip(elements, values or []):
                        self.assertTrue(self.same(column, element, value), (element, value))

    def test_the_document_declares_the_elements_as_protoc_reads_it(self):
        import grpc_tools
        from google.protobuf import descriptor_pb2

        folder, name = self.gen["source_path"], "arrays.proto"
        text = (Path(folder) / name).read_text()
        # A one-field oneof, not proto3 `optional`, which grpc_tools' older protoc refuses.
        self.assertIn("oneof _value { string value = 1; }", text)
        self.assertNotIn("optional ", text)
        include = str(Path(grpc_tools.__file__).parent / "_proto")
        compilers = {"protoc": ["protoc"], "grpc_tools": ["/usr/bin/python3", "-m", "grpc_tools.protoc"]}
        sets = {}
        for compiler, argv in compilers.items():
            with self.subTest(compiler=compiler), tempfile.TemporaryDirectory() as tmp:
                run = subprocess.run(
                    argv + [f"-I{folder}", f"-I{include}", f"--descriptor_set_out={tmp}/set.pb", name],
                    capture_output=True,
                    text=True,
                )
                self.assertEqual(run.returncode, 0, run.stderr)
                sets[compiler] = descriptor_pb2.FileDescriptorSet.FromString(Path(tmp, "set.pb").read_bytes()).file[0]
        theirs = sets["protoc"]
        # What the server compiled and offers through reflection, field for field.
        ours = next(f for f in self.found.files.values() if f.name == name)

        def shape(file):
            return {
                m.name: [(f.name, f.number, f.type, f.label, f.type_name, f.proto3_optional) for f in m.field]
                for m in file.message_type
            }

        self.assertEqual(shape(ours), shape(theirs))
        self.assertEqual(shape(sets["grpc_tools"]), shape(theirs))

    def test_a_table_named_like_an_element_message_keeps_both(self):
        gen = self.generate("grpc", ["string_element", "arrays"], bundle_name="clash")
        text = (Path(gen["source_path"]) / "clash.proto").read_text()
        self.assertIn("repeated StringElement_ items = 1;", text)
        grpc_runtime.compile_proto(gen["source_path"], "clash.proto")

    def test_the_sidecars_tester_shows_null_elements(self):
        conn = self.sc.call("grpc.connect", {"target_url": f"127.0.0.1:{self.port}", "tls": False})["connection_id"]
        self.addCleanup(self.sc.call, "grpc.disconnect", {"connection_id": conn})
        answer = self.sc.call(
            "grpc.invoke_unary",
            {
                "connection_id": conn,
                "method": f"{self.service}.GetArrays",
                "request_json": {"id": 1},
                "metadata": [],
                "deadline_ms": WAIT_S * 1000,
            },
        )
        self.assertEqual(answer["status"], "OK", answer)
        row = answer["response_json"]
        self.assertEqual(row["words"], {"items": [{"value": "a"}, {}, {"value": ""}]})
        self.assertEqual(row["counts"], {"items": [{"value": 1}, {}, {"value": -2}]})
        self.assertEqual(row["ratios"]["items"][0], {"value": "NaN"})
        described = self.sc.call("grpc.describe_method", {"connection_id": conn, "method": f"{self.service}.GetArrays"})
        words = described["response_schema"]["properties"]["words"]["properties"]["items"]
        self.assertEqual(words["items"]["properties"]["value"], {"type": "string"})


if __name__ == "__main__":
    unittest.main()
