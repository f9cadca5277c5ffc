#!/usr/bin/env python3
"""Rows per second and CPU per row of the generated preview servers of every style (REST, GraphQL,
gRPC, SOAP), against the engine's own drivers at their best reading the same rows: 100-row pages,
deep pages and one-row lookups by key. 16 clients, each a process of its own, decode every answer
on kept connections: a baseline driver in autocommit, connected once before anything is timed; the
HTTP styles connect before each phase's clock starts (the servers close a connection idle for 5 s);
gRPC keeps one channel per client for the whole run. Each phase calls for --seconds; a round runs
the baselines, a style, the baselines, the next style, ..., the baselines, and a style's ratio is
its rate against the mean of the two phases of a baseline around it, the median over the rounds;
latencies are p50/p95 over all rounds.

Engines and their baselines: PostgreSQL against psycopg2; MariaDB against mysqlclient (the C
driver, the ratio the targets read) and PyMySQL (the pure one, printed beside it).

Cases, each over the tables named (every style's bundle holds all of an engine's tables):
  pages   100-row pages cycling over the first 2,000 rows, by key order
  deep    100-row pages at offsets near the table's end (299,900 of employees): the database's work
  lookup  one row by its key, the keys cycling over 2,000 rows of the table; GraphQL sends the key
          in variables of one query text
Tables: PostgreSQL bench.film (short rows like a film catalogue's: an id, a title, a description of
about 100 characters, a year, small integers, two numerics, an enum, a timestamptz, a text[], a
tsvector; 2,000 rows), bench.wide (15 columns: text[], integer[], tsvector, numeric, double, bigint,
timestamps, a date, an enum; 2,000 rows), bench.rental (16,044 rentals keyed by rental_id);
MariaDB employees (300,000 rows keyed by emp_no) and salaries (1,000,000 rows keyed by emp_no and
from_date), their rows generated.

CPU is counted where it is spent, from /proc. The server is every process below its keeper (the
keeper is the sidecar's, not the bundle's), read every 20 ms so that processes starting and ending
within a phase count too: the servers ignore SIGCHLD, so their children's CPU never reaches a
parent's cutime. The database is the whole scratch PostgreSQL cluster (its live processes and the
backends its postmaster has reaped) or the one mariadbd process (its threads, ended ones
included). A baseline's own side is its 16 readers. Rows per CPU-second of server and database
together are set against the primary baseline's, readers and database together.

Needs the scratch databases of scripts/pg.sh and scripts/mysql.sh:
  source scripts/pg.sh; source scripts/mysql.sh; pg_start; mysql_start
  /usr/bin/python3 bench/rest_preview_bench.py [--engine postgres|mariadb] [--cases pages,lookup]
      [--tables film,rental] [--styles rest,grpc] [--rounds 3] [--seconds 2]
  pg_stop; mysql_stop
(PostgreSQL's cases: pages on film, lookup on film and rental; MariaDB's: pages and deep on
employees, lookup on salaries and employees; --tables picks others of the engine.) The targets are
printed beside each figure; also printed: the machine's load, the processes and PSS of the four
previews while idle (keepers included; targets 16 processes and 300 MiB), how each phase's
connections sat on the server's processes, each server process's CPU."""

import argparse
import http.client
import json
import multiprocessing
import multiprocessing.connection
import os
import re
import statistics
import sys
import time
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "standin"))
import proc_counts  # noqa: E402
import sidecar_client as sc  # noqa: E402

CLIENTS = 16
PAGE = 100
PAGES = 20
LOOKUP_KEYS = 2000
SAMPLE_S = 0.02  # how often a server's processes are read while a phase runs
WARM_S = 0.5
STYLES = ("rest", "graphql", "grpc", "soap")
P95_MS = 20.0
# Per engine and case, against the primary baseline: style -> (rows per second, rows per
# CPU-second of server and database or None); the aim of the first ratio where there is one; and
# whether every p95 must stay under P95_MS (deep pages go at the database's pace).
TARGETS = {
    ("postgres", "pages"): {"rest": (0.25, 0.50), "graphql": (0.25, 0.50), "grpc": (0.12, 0.35), "soap": (0.12, 0.35)},
    ("postgres", "lookup"): {"rest": (0.25, None), "graphql": (0.15, None), "grpc": (0.12, None), "soap": (0.15, None)},
    ("mariadb", "pages"): {"rest": (0.12, None), "graphql": (0.12, None), "grpc": (0.08, None), "soap": (0.08, None)},
    ("mariadb", "lookup"): {"rest": (0.18, None), "graphql": (0.12, None), "grpc": (0.10, None), "soap": (0.12, None)},
}
AIMS = {
    ("postgres", "pages"): {"rest": 0.40, "graphql": 0.40},
    ("mariadb", "pages"): {"rest": 0.20, "graphql": 0.20, "grpc": 0.20, "soap": 0.20},
}
P95_CASES = ("pages", "lookup")

# ---- the tables --------------------------------------------------------------------------------

PG_TABLES = {
    "film": {
        "rows": PAGE * PAGES,
        "key": ("film_id",),
        "columns": "film_id, title, description, release_year, language_id, rental_duration, rental_rate, length,"
        " replacement_cost, rating, last_update, special_features, fulltext",
        "fixture": """
CREATE TYPE bench.rating AS ENUM ('G', 'PG', 'PG-13', 'R', 'NC-17');
CREATE TABLE bench.film (
  film_id integer PRIMARY KEY, title text NOT NULL, description text, release_year integer,
  language_id smallint NOT NULL, rental_duration smallint NOT NULL, rental_rate numeric(4, 2) NOT NULL,
  length smallint, replacement_cost numeric(5, 2) NOT NULL, rating bench.rating, last_update timestamptz NOT NULL,
  special_features text[], fulltext tsvector NOT NULL
);
INSERT INTO bench.film (film_id, title, description, release_year, language_id, rental_duration, rental_rate,
                        length, replacement_cost, rating, last_update, special_features, fulltext)
SELECT s.*, to_tsvector('english', title || ' ' || description) FROM (
SELECT n, 'FILM TITLE ' || n AS title,
       'A Thoughtful Drama of a Moose And a Crocodile who must Chase a Lumberjack in The Canadian Rockies ' || n AS description,
       1990 + n % 30, 1 + n % 6, 3 + n % 5, 0.99 + (n % 3) * 2, 46 + n % 140, 9.99 + n % 21,
       (ARRAY['G', 'PG', 'PG-13', 'R', 'NC-17'])[1 + n % 5]::bench.rating,
       timestamptz '2024-02-15 09:34:33+00' + n * interval '17 seconds',
       (ARRAY['Trailers', 'Commentaries', 'Deleted Scenes', 'Behind the Scenes'])[1:1 + n % 4]
FROM generate_series(1, {rows}) AS n) s;
""",
        "lookup": lambda i: (1 + i,),
    },
    "wide": {
        "rows": PAGE * PAGES,
        "key": ("id",),
        "columns": "id, name, email, tags, scores, doc, amount, ratio, big, created, updated, day, mood, active, note",
        "fixture": """
CREATE TYPE bench.mood AS ENUM ('calm', 'busy', 'odd');
CREATE TABLE bench.wide (
  id bigint PRIMARY KEY, name text NOT NULL, email text, tags text[], scores integer[], doc tsvector,
  amount numeric(14, 2), ratio double precision, big bigint, created timestamptz, updated timestamp,
  day date, mood bench.mood, active boolean, note varchar(200)
);
INSERT INTO bench.wide (id, name, email, tags, scores, doc, amount, ratio, big, created, updated, day, mood, active, note)
SELECT n, 'name ' || n, 'user' || n || '@example.com', ARRAY['a' || n, 'b', NULL], ARRAY[n, n + 1],
       to_tsvector('english', 'the quick brown fox jumps ' || n), n * 1.25, n / 7.0, n * 1000000007::bigint,
       timestamptz '2024-01-01 00:00:00+00' + n * interval '1 minute', timestamp '2024-01-01' + n * interval '1 hour',
       date '2024-01-01' + n, (ARRAY['calm', 'busy', 'odd'])[1 + n % 3]::bench.mood, n % 2 = 0, 'note ' || n
FROM generate_series(1, {rows}) AS n;
""",
        "lookup": lambda i: (1 + i,),
    },
    "rental": {
        "rows": 16044,
        "key": ("rental_id",),
        "columns": "rental_id, rental_date, inventory_id, customer_id, return_date, staff_id, last_update",
        "fixture": """
CREATE TABLE bench.rental (
  rental_id integer PRIMARY KEY, rental_date timestamptz NOT NULL, inventory_id integer NOT NULL,
  customer_id smallint NOT NULL, return_date timestamptz, staff_id smallint NOT NULL, last_update timestamptz NOT NULL
);
INSERT INTO bench.rental (rental_id, rental_date, inventory_id, customer_id, return_date, staff_id, last_update)
SELECT n, timestamptz '2022-05-24 22:53:30+00' + n * interval '7 minutes', 1 + n * 37 % 4581, 1 + n * 13 % 599,
       CASE WHEN n % 97 = 0 THEN NULL ELSE timestamptz '2022-05-26 22:04:30+00' + n * interval '9 minutes' END,
       1 + n % 2, timestamptz '2022-02-16 02:30:53+00'
FROM generate_series(1, {rows}) AS n;
""",
        # Spread over the table, so the reads touch more than a few of its pages.
        "lookup": lambda i: (1 + i * 8,),
    },
}

# The shape of the employees sample schema: 300,000 employees, 1,000,000 salaries, 3-4 each.
MARIADB_TABLES = {
    "employees": {
        "rows": 300000,
        "key": ("emp_no",),
        "columns": "emp_no, birth_date, first_name, last_name, gender, hire_date",
        "fixture": """
CREATE TABLE employees (
  emp_no INT NOT NULL PRIMARY KEY, birth_date DATE NOT NULL, first_name VARCHAR(14) NOT NULL,
  last_name VARCHAR(16) NOT NULL, gender ENUM('M', 'F') NOT NULL, hire_date DATE NOT NULL
);
INSERT INTO employees
SELECT 10000 + seq, DATE '1952-02-01' + INTERVAL seq % 4700 DAY, CONCAT('Georgi', seq % 1275),
       CONCAT('Facello', seq % 1637), IF(seq % 5 < 3, 'M', 'F'), DATE '1985-01-01' + INTERVAL seq % 5000 DAY
FROM seq_1_to_300000;
""",
        "lookup": lambda i: (10001 + i * 149,),
    },
    "salaries": {
        "rows": 1000000,
        "key": ("emp_no", "from_date"),
        "columns": "emp_no, salary, from_date, to_date",
        "fixture": """
CREATE TABLE salaries (
  emp_no INT NOT NULL, salary INT NOT NULL, from_date DATE NOT NULL, to_date DATE NOT NULL,
  PRIMARY KEY (emp_no, from_date)
);
INSERT INTO salaries
SELECT 10001 + seq % 300000, 40000 + seq * 7919 % 80000, DATE '1986-06-26' + INTERVAL seq DIV 300000 YEAR,
       DATE '1987-06-26' + INTERVAL seq DIV 300000 YEAR
FROM seq_0_to_999999;
""",
        "lookup": lambda i: (10001 + i * 499 % 300000, f"{1986 + i % 3}-06-26"),
    },
}


def _page_offsets(case, rows):
    if case == "deep":
        return [rows - PAGE * (1 + p) for p in range(PAGES)]
    return [PAGE * p for p in range(PAGES)]


def work_of(case, table, tables):
    """What the clients call in a phase: pages at offsets, or lookups of keys."""
    t = tables[table]
    if case == "lookup":
        return {"case": case, "table": table, "items": [t["lookup"](i) for i in range(LOOKUP_KEYS)]}
    return {"case": case, "table": table, "items": _page_offsets(case, t["rows"])}


# ---- clients: each holds one side's connection and makes calls on it, decoding every answer ----


class _Http:
    def __init__(self, target):
        self.target, self.conn = target, None
        self.tables = target["tables"]

    def prepare(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", self.target["port"], timeout=60)
        self.conn.connect()

    def answer(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body, headers or {})
        response = self.conn.getresponse()
        data = response.read()
        if response.status != 200:
            raise RuntimeError(f"{method} {path}: {response.status} {data[:200]!r}")
        return data

    def finish(self):
        self.conn.close()

    def close(self):
        pass


class _Rest(_Http):
    def page(self, table, offset):
        route = self.tables[table]["route"]
        data = self.answer("GET", f"/api/{route}?per_page={PAGE}&page={1 + offset // PAGE}")
        return len(json.loads(data)["items"])

    def lookup(self, table, key):
        json.loads(self.answer("GET", f"/api/{self.tables[table]['route']}/{'/'.join(map(str, key))}"))
        return 1


class _GraphQL(_Http):
    def __init__(self, target):
        super().__init__(target)
        self.queries = {}
        for name, t in self.tables.items():
            fields = " ".join(t["fields"])
            page = f"query($o: Int) {{ {t['list_field']}(limit: {PAGE}, offset: $o) {{ {fields} }} }}"
            declared = ", ".join(f"${n}: {kind}" for n, kind in t["key_args"])
            passed = ", ".join(f"{n}: ${n}" for n, _ in t["key_args"])
            lookup = f"query({declared}) {{ {t['by_key']}({passed}) {{ {fields} }} }}"
            self.queries[name] = (page, lookup)

    def _post(self, query, variables):
        body = json.dumps({"query": query, "variables": variables})
        return json.loads(self.answer("POST", "/graphql", body, {"content-type": "application/json"}))["data"]

    def page(self, table, offset):
        return len(self._post(self.queries[table][0], {"o": offset})[self.tables[table]["list_field"]])

    def lookup(self, table, key):
        t = self.tables[table]
        row = self._post(self.queries[table][1], {n: v for (n, _), v in zip(t["key_args"], key)})[t["by_key"]]
        if row is None:
            raise RuntimeError(f"no {table} row of key {key}")
        return 1


class _Soap(_Http):
    ENVELOPE = (
        '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" xmlns:tns="{ns}"><soap:Body>'
        "<tns:{op}>{args}</tns:{op}></soap:Body></soap:Envelope>"
    )

    def __init__(self, target):
        from lxml import etree

        super().__init__(target)
        self.parse = etree.fromstring

    def _call(self, op, args):
        body = self.ENVELOPE.format(ns=self.target["namespace"], op=op, args=args)
        data = self.answer("POST", "/soap", body, {"content-type": "text/xml; charset=utf-8", "soapaction": '""'})
        answer = self.parse(data)[0][0]  # Envelope / Body / the operation's response
        return sum(1 for row in answer.iter() if row.getparent() is answer)

    def page(self, table, offset):
        args = f"<tns:limit>{PAGE}</tns:limit><tns:offset>{offset}</tns:offset>"
        return self._call(f"List{self.tables[table]['model']}", args)

    def lookup(self, table, key):
        t = self.tables[table]
        args = "".join(f"<tns:{n}>{v}</tns:{n}>" for n, v in zip(t["key_idents"], key))
        return self._call(f"Get{t['model']}", args)


class _Grpc:
    def __init__(self, target):
        import grpc

        sys.path.insert(0, target["bundle"])
        import grpc_runtime

        descriptors = grpc_runtime.Descriptors(grpc_runtime.compile_proto(target["bundle"], target["proto"]).file)
        package, service = target["package"], target["service"]
        self.ready = grpc.channel_ready_future
        self.channel = grpc.insecure_channel(f"127.0.0.1:{target['port']}")

        def method(name, answer):
            return self.channel.unary_unary(
                f"/{package}.{service}/{name}",
                request_serializer=lambda m: m.SerializeToString(),
                response_deserializer=descriptors.message_class(f"{package}.{answer}").FromString,
            )

        self.calls = {}
        for name, t in target["tables"].items():
            model = t["model"]
            lister = (
                method(f"List{model}", f"List{model}Response"),
                descriptors.message_class(f"{package}.List{model}Request"),
            )
            getter = (
                method(f"Get{model}", model),
                descriptors.message_class(f"{package}.Get{model}Request"),
                t["key_idents"],
            )
            self.calls[name] = (lister, getter)

    def prepare(self):
        self.ready(self.channel).result(timeout=60)

    def page(self, table, offset):
        call, request = self.calls[table][0]
        return len(call(request(limit=PAGE, offset=offset)).items)

    def lookup(self, table, key):
        call, request, idents = self.calls[table][1]
        call(request(**dict(zip(idents, key))))
        return 1

    def finish(self):
        pass

    def close(self):
        self.channel.close()


class _Driver:
    """A baseline at its best: one connection for the whole run, made before anything is timed, in
    autocommit, so a read is one statement with no transaction around it."""

    def __init__(self, target):
        self.conn = self.connect(target["settings"])
        self.statements = target["statements"]

    def prepare(self):
        pass

    def _read(self, statement, args):
        cur = self.conn.cursor()
        try:
            cur.execute(statement, args)
            return cur.fetchall()
        finally:
            cur.close()

    def page(self, table, offset):
        return len(self._read(self.statements[table][0], (PAGE, offset)))

    def lookup(self, table, key):
        if len(self._read(self.statements[table][1], key)) != 1:
            raise RuntimeError(f"no {table} row of key {key}")
        return 1

    def finish(self):
        pass

    def close(self):
        self.conn.close()


class _Psycopg2(_Driver):
    @staticmethod
    def connect(s):
        import psycopg2

        conn = psycopg2.connect(
            host=s["host"], port=int(s["port"]), dbname=s["database"], user=s["username"], password=s["password"]
        )
        conn.autocommit = True
        return conn


def mariadb_keywords(s):
    """The connection keywords the MariaDB drivers share, in autocommit."""
    return {
        "host": s["host"],
        "port": int(s["port"]),
        "db": s["database"],
        "user": s["username"],
        "password": s["password"],
        "charset": "utf8mb4",
        "autocommit": True,
    }


def connect_mariadb(driver, s, **extra):
    import importlib

    return importlib.import_module(driver).connect(**mariadb_keywords(s), **extra)


class _MariaDB(_Driver):
    driver = ""

    @classmethod
    def connect(cls, s):
        return connect_mariadb(cls.driver, s)


class _Mysqlclient(_MariaDB):
    driver = "MySQLdb"


class _PyMySQL(_MariaDB):
    driver = "pymysql"


CLIENT = {
    "rest": _Rest,
    "graphql": _GraphQL,
    "grpc": _Grpc,
    "soap": _Soap,
    "psycopg2": _Psycopg2,
    "mysqlclient": _Mysqlclient,
    "pymysql": _PyMySQL,
}


def _client(pipe, index):
    """One client process: answers ("open", side, target), ("prepare", side, None) and
    ("run", side, (deadline, work)) with ("ok", value) or ("error", text) until it reads None."""
    sides = {}
    for op, side, arg in iter(pipe.recv, None):
        try:
            if op == "open":
                sides[side] = CLIENT[arg["kind"]](arg)
                value = None
            elif op == "prepare":
                sides[side].prepare()
                value = None
            else:
                deadline, work = arg
                client, latencies, rows, table, items = sides[side], [], 0, work["table"], work["items"]
                call = client.lookup if work["case"] == "lookup" else client.page
                n = index * len(items) // CLIENTS  # clients start at different items
                while time.monotonic() < deadline:
                    start = time.monotonic()
                    rows += call(table, items[n % len(items)])
                    latencies.append(time.monotonic() - start)
                    n += 1
                ended = time.monotonic()
                client.finish()
                value = (latencies, rows, ended)
            pipe.send(("ok", value))
        except Exception:
            pipe.send(("error", traceback.format_exc()))
    for client in sides.values():
        client.close()


class Clients:
    """CLIENTS client processes, each spoken to over a pipe of its own."""

    def __init__(self, count=CLIENTS, run=None, args=()):
        """`count` processes of run(pipe, index, *args) (the clients' loop by default)."""
        context = multiprocessing.get_context("spawn")
        self.pipes, self.processes = [], []
        for index in range(count):
            ours, theirs = context.Pipe()
            process = context.Process(target=run or _client, args=(theirs, index, *args), daemon=True)
            process.start()
            theirs.close()
            self.pipes.append(ours)
            self.processes.append(process)

    def pids(self):
        return [p.pid for p in self.processes]

    def ask(self, op, side, arg=None, meanwhile=None):
        """Every client's answer, in client order; meanwhile() runs every SAMPLE_S until the last."""
        for pipe in self.pipes:
            pipe.send((op, side, arg))
        answers, pending = {}, set(self.pipes)
        while pending:
            for pipe in multiprocessing.connection.wait(pending, SAMPLE_S):
                answers[pipe] = pipe.recv()
                pending.discard(pipe)
            if meanwhile is not None:
                meanwhile()
        for status, value in answers.values():
            if status != "ok":
                raise RuntimeError(f"a {side} client failed:\n{value}")
        return [answers[pipe][1] for pipe in self.pipes]

    def close(self):
        for pipe, process in zip(self.pipes, self.processes):
            try:
                pipe.send(None)
            except OSError:
                pass
            process.join(10)
            if process.is_alive():
                process.terminate()
                process.join()


# ---- where the CPU goes, from /proc ------------------------------------------------------------


class ProcessCpu:
    """CPU seconds a changing set of processes uses over one phase. A process first seen within the
    phase was forked in it (a fork starts with no CPU of its own), so all of its CPU counts; one that
    ends keeps what it had used at its last reading, SAMPLE_S before at most."""

    def __init__(self, find, find_all=None):
        self.find, self.find_all = find, find_all or find
        self.start, self.last = {}, {}

    def _read(self, pids):
        for pid in pids:
            used = proc_counts.process_cpu_seconds(pid)
            if used is not None:
                self.last[pid] = used

    def begin(self):
        self.last = {}
        self._read(self.find_all())
        self.start = dict(self.last)

    def sample(self):
        self._read(self.find())

    def end(self):
        """{pid: CPU seconds used in the phase}, and how many of those processes have ended."""
        self._read(self.find_all())
        alive = set(self.find_all())
        used = {pid: cpu - self.start.get(pid, 0.0) for pid, cpu in self.last.items()}
        return used, sum(1 for pid in used if pid not in alive)


class PostgresCpu:
    """The scratch cluster's CPU seconds: its live processes and the backends its postmaster has
    reaped (postmaster waits for its children, so an ended backend's CPU reaches its cutime)."""

    def __init__(self, settings):
        self.conn = _Psycopg2.connect(settings)
        self.postmaster = int(proc_counts._stat(self.conn.get_backend_pid())[1])

    def seconds(self):
        live = [self.postmaster] + proc_counts.children(self.postmaster)
        return proc_counts.cpu_seconds(live) + proc_counts.reaped_cpu_seconds(self.postmaster)

    def close(self):
        self.conn.close()


class MariadbCpu:
    """mariadbd's CPU seconds: one process, whose count keeps the CPU of its ended threads."""

    def __init__(self, settings):
        conn = _Mysqlclient.connect(settings)
        cur = conn.cursor()
        cur.execute("SELECT @@pid_file")
        self.pid = int(Path(cur.fetchone()[0]).read_text(encoding="ascii").strip())
        conn.close()

    def seconds(self):
        return proc_counts.process_cpu_seconds(self.pid)

    def close(self):
        pass


def _server_finders(keeper):
    """(every process below the keeper, read often; the same with its process group's, read at a
    phase's ends, which also finds a process whose parent ended)."""

    def below():
        return proc_counts.descendants(keeper)

    def every():
        return sorted(set(below()) | set(proc_counts.serving_processes(keeper)))

    return below, every


# ---- one phase ---------------------------------------------------------------------------------


def phase(clients, side, target, work, seconds, database=None):
    """One side's clients calling for `seconds`: its figures, CPU included when `database` is given."""
    clients.ask("prepare", side)
    spread = {}
    if "keeper" in target:
        cpu = ProcessCpu(*_server_finders(target["keeper"]))
    else:
        readers = clients.pids()
        cpu = ProcessCpu(lambda: readers)
    if database is not None:
        cpu.begin()
        db_start = database.seconds()
    start = time.monotonic()
    half = start + seconds / 2

    def meanwhile():
        if database is not None:
            cpu.sample()
        if "keeper" in target and not spread and time.monotonic() >= half:
            spread.update(proc_counts.connections_by_process(cpu.find(), target["port"]))

    answers = clients.ask("run", side, (start + seconds, work), meanwhile)
    elapsed = max(ended for _, _, ended in answers) - start
    rows = sum(n for _, n, _ in answers)
    figures = {
        "rate": rows / elapsed,
        "rows": rows,
        "latencies": [x for latencies, _, _ in answers for x in latencies],
        "spread": sorted(spread.values(), reverse=True),
    }
    if database is not None:
        figures["database"] = database.seconds() - db_start
        figures["server"], figures["ended"] = cpu.end()
    return figures


# ---- the figures -------------------------------------------------------------------------------


def _mark(value, target, above=True):
    if target is None:
        return ""
    met = value >= target if above else value < target
    return f"{'>=' if above else '<'}{target:g} {'ok' if met else 'NO'}"


def _totals(phases):
    rows = sum(p["rows"] for p in phases)
    server = sum(sum(p["server"].values()) for p in phases)
    database = sum(p["database"] for p in phases)
    return rows, server, database, rows / (server + database) if server + database else 0.0


def percentiles(phases):
    latencies = sorted(x for p in phases for x in p["latencies"])
    return latencies[len(latencies) // 2] * 1000, statistics.quantiles(latencies, n=20)[-1] * 1000


def ratios_against(order, results, baseline):
    """{phase index of another side: its rate against the mean of the baseline's phases either side}."""
    at = [i for i, side in enumerate(order) if side == baseline]
    ratios = {}
    for i, side in enumerate(order):
        if side != baseline and at[0] < i < at[-1]:
            before = max(j for j in at if j < i)
            after = min(j for j in at if j > i)
            ratios[i] = results[i]["rate"] / ((results[before]["rate"] + results[after]["rate"]) / 2)
    return ratios


def report(engine, work, order, results, rounds, seconds, loads):
    case, table = work["case"], work["table"]
    baselines = engine["baselines"]
    primary = baselines[0]
    unit = "lookups" if case == "lookup" else "rows"
    print()
    print(f"== {engine['name']} {case} of {table}: machine load {loads[0]} before, {loads[1]} after")
    per_cpu_of = {}
    for b in baselines:
        phases = [results[i] for i, side in enumerate(order) if side == b]
        rows, readers, database, per_cpu = _totals(phases)
        per_cpu_of[b] = per_cpu
        p50, p95 = percentiles(phases)
        print(
            f"{b}: {statistics.median(p['rate'] for p in phases):,.0f} {unit}/s, p50 {p50:.1f} ms, p95 {p95:.1f} ms;"
            f" readers {readers / rows * 1e6:.1f} us + database {database / rows * 1e6:.1f} us a row,"
            f" {per_cpu:,.0f} rows per CPU-second"
        )
    what = f"{PAGE}-row pages" if case != "lookup" else f"rows by key over {LOOKUP_KEYS:,} keys"
    print(
        f"{CLIENTS} clients, {what}, {rounds} rounds of {seconds:g} s phases; ratio: median over the rounds"
        f" against the {primary} phases on either side; p50/p95 over all rounds"
    )
    others = "".join(f" {'vs ' + b:>16}" for b in baselines[1:])
    print(
        f"{'style':8} {unit + '/s':>10} {'ratio':>6} {'target':>9} {'rounds':>20}{others} {'p50 ms':>6} {'p95 ms':>6}"
        f" {'target':>6} {'server us':>9} {'db us':>6} {'rows/CPU-s':>10} {'vs ' + primary:>14} {'target':>9}"
    )
    ratios = {b: ratios_against(order, results, b) for b in baselines}
    targets, aims = TARGETS.get((engine["name"], case), {}), AIMS.get((engine["name"], case), {})
    styles = [s for s in dict.fromkeys(order) if s in STYLES]
    for style in styles:
        at = [i for i, side in enumerate(order) if side == style]
        phases = [results[i] for i in at]
        mine = [ratios[primary][i] for i in at]
        ratio = statistics.median(mine)
        rows, server, database, per_cpu = _totals(phases)
        p50, p95 = percentiles(phases)
        rate_target, cpu_target = targets.get(style, (None, None))
        against = "".join(f" {statistics.median(ratios[b][i] for i in at):>16.3f}" for b in baselines[1:])
        print(
            f"{style:8} {statistics.median(p['rate'] for p in phases):>10,.0f} {ratio:>6.3f}"
            f" {_mark(ratio, rate_target):>9} {' '.join(f'{r:.3f}' for r in mine):>20}{against}"
            f" {p50:>6.1f} {p95:>6.1f} {_mark(p95, P95_MS if case in P95_CASES else None, above=False):>6}"
            f" {server / rows * 1e6:>9.1f} {database / rows * 1e6:>6.1f} {per_cpu:>10,.0f}"
            f" {per_cpu / per_cpu_of[primary]:>14.3f} {_mark(per_cpu / per_cpu_of[primary], cpu_target):>9}"
        )
    listed = ", ".join(f"{style} {aim:g}" for style, aim in aims.items() if style in styles)
    if listed:
        print(f"aim of the ratio: {listed}")
    print("connections held per server process at mid-phase, each round:")
    for style in styles:
        print(f"  {style:8} {' '.join(str(results[i]['spread']) for i, s in enumerate(order) if s == style)}")
    print("server CPU seconds per process over the rounds; processes that ended within a phase:")
    for style in styles:
        shares = {}
        phases = [results[i] for i, s in enumerate(order) if s == style]
        for p in phases:
            for pid, used in p["server"].items():
                shares[pid] = shares.get(pid, 0.0) + used
        listed = " ".join(f"{x:.2f}" for x in sorted(shares.values(), reverse=True) if x >= 0.005)
        print(f"  {style:8} {listed}; ended {sum(p['ended'] for p in phases)}")


def idle_previews(targets, styles):
    """The processes and PSS of the servers started and not yet called, keepers included."""
    print("idle previews (keeper included):")
    total_processes, total_kib = 0, 0
    for style in styles:
        pids = proc_counts.server_processes(targets[style]["keeper"])
        kib = sum(proc_counts.pss_kib(p) for p in pids)
        total_processes, total_kib = total_processes + len(pids), total_kib + kib
        print(f"  {style:8} {len(pids):>3} processes {kib / 1024:>7.1f} MiB PSS")
    print(f"  {'all':8} {total_processes:>3} processes {total_kib / 1024:>7.1f} MiB PSS (targets: 16, 300 MiB)")


# ---- the databases -----------------------------------------------------------------------------


def make_postgres(name):
    sc.create_database(name)
    conn = sc.pg_connect(name)
    with conn.cursor() as cur:
        cur.execute("CREATE SCHEMA bench;")
        for t in PG_TABLES.values():
            cur.execute(t["fixture"].replace("{rows}", str(t["rows"])))
        cur.execute(f"ANALYZE {', '.join('bench.' + t for t in PG_TABLES)}")
    conn.close()
    return dict(sc.pg_settings(), database=name), "bench"


def make_mariadb(name):
    user = os.environ["CORVANE_TEST_MYSQL_USER"]
    sc.mysql_admin(f"CREATE DATABASE {name}; GRANT ALL ON {name}.* TO '{user}'@'127.0.0.1';")
    sc.mysql_admin(
        "".join(t["fixture"] for t in MARIADB_TABLES.values()) + f"ANALYZE TABLE {', '.join(MARIADB_TABLES)};", name
    )
    return dict(sc.mysql_settings(), database=name), name


def statements_of(tables, schema):
    statements = {}
    for name, t in tables.items():
        source = f"SELECT {t['columns']} FROM {schema}.{name}"
        page = f"{source} ORDER BY {', '.join(t['key'])} LIMIT %s OFFSET %s"
        statements[name] = (page, f"{source} WHERE {' AND '.join(f'{k} = %s' for k in t['key'])}")
    return statements


ENGINES = {
    "postgres": {
        "name": "postgres",
        "database_type": "postgres",
        "baselines": ("psycopg2",),
        "tables": PG_TABLES,
        "cases": {"pages": ["film"], "lookup": ["film", "rental"]},
        "settings": sc.pg_settings,
        "start": "source scripts/pg.sh; pg_start",
        "make": make_postgres,
        "drop": sc.drop_database,
        "cpu": PostgresCpu,
    },
    "mariadb": {
        "name": "mariadb",
        "database_type": "mysql",
        "baselines": ("mysqlclient", "pymysql"),
        "tables": MARIADB_TABLES,
        "cases": {"pages": ["employees"], "deep": ["employees"], "lookup": ["salaries", "employees"]},
        "settings": sc.mysql_settings,
        "start": "source scripts/mysql.sh; mysql_start",
        "make": make_mariadb,
        "drop": lambda name: sc.mysql_admin(f"DROP DATABASE IF EXISTS {name}"),
        "cpu": MariadbCpu,
    },
}


# ---- the servers -------------------------------------------------------------------------------


def _key_args(bundle, by_key):
    """[(argument, GraphQL type)] of the by-key field, as the bundle's schema declares them."""
    schema = Path(bundle, "schema.graphql").read_text(encoding="utf-8")
    found = re.search(rf"^\s*{by_key}\((.*)\):", schema, re.MULTILINE)
    return [tuple(part.split(":")) for part in found.group(1).replace(" ", "").split(",")] if found else []


def _targets(sidecar, settings, schema, styles, tables):
    """{style: what its clients need}; each style's bundle of every table generated and its server
    started."""
    targets = {}
    for style in styles:
        gen = sidecar.call(
            "gen.generate", {"api_type": style, "table_names": list(tables), "schemas": [schema] * len(tables)}
        )
        start = {"table_name": "bench", "api_type": style, "db_config": settings, "display_name": None}
        port = sidecar.call("servers.start", dict(start, generation_id=gen["generation_id"]))["port"]
        bundle = gen["source_path"]
        config = json.loads(Path(bundle, "api_config.json").read_text(encoding="utf-8"))
        served = config["served"]
        target = {"kind": style, "port": port, "generation_id": gen["generation_id"], "bundle": bundle, "tables": {}}
        listed = sidecar.call("servers.list", {})["servers"]
        target["keeper"] = next(s["pid"] for s in listed if s["generation_id"] == gen["generation_id"])
        target["package"], target["service"] = served["proto_package"], served["proto_service"]
        target["proto"] = f"{served['proto_package']}.proto"
        target["namespace"] = served["soap_namespace"]
        for endpoint in config["endpoints"]:
            e = endpoint["served"]
            by_key = e["graphql_by_key"]
            target["tables"][endpoint["table"]] = {
                "route": endpoint["route"],
                "model": e["model"],
                "fields": [f["ident"] for f in e["fields"]],
                "list_field": e["graphql_list"],
                "by_key": by_key,
                "key_idents": [k["ident"] for k in e["keys"]],
                "key_args": _key_args(bundle, by_key) if style == "graphql" else [],
            }
        targets[style] = target
    return targets


def machine_load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def run(engine_name, cases, styles, rounds, seconds, tables=None):
    """Runs every case over its tables (`tables` for every case when given)."""
    engine = ENGINES[engine_name]
    if engine["settings"]() is None:
        sys.exit(f"start the scratch database first: {engine['start']}")
    database = f"bench_{os.getpid()}"
    settings, schema = engine["make"](database)
    sidecar = sc.Sidecar()
    clients = cpu = None
    try:
        sidecar.call("db.connect", {"database_type": engine["database_type"], "connection_params": settings})
        targets = _targets(sidecar, settings, schema, styles, engine["tables"])
        idle_previews(targets, styles)
        statements = statements_of(engine["tables"], schema)
        for b in engine["baselines"]:
            targets[b] = {"kind": b, "settings": settings, "statements": statements}
        clients = Clients()
        for side, target in targets.items():
            clients.ask("open", side, target)
        cpu = engine["cpu"](settings)
        baselines = list(engine["baselines"])
        for case in cases:
            for table in tables or engine["cases"][case]:
                work = work_of(case, table, engine["tables"])
                for side, target in targets.items():
                    phase(clients, side, target, work, WARM_S)  # every side warmed, its server's processes started
                order = [side for _ in range(rounds) for style in styles for side in baselines + [style]] + baselines
                loads = [machine_load()]
                results = [phase(clients, side, targets[side], work, seconds, cpu) for side in order]
                loads.append(machine_load())
                report(engine, work, order, results, rounds, seconds, loads)
        for style in styles:
            sidecar.call("servers.stop", {"generation_id": targets[style]["generation_id"]})
    finally:
        if clients is not None:
            clients.close()
        if cpu is not None:
            cpu.close()
        sidecar.close()
        engine["drop"](database)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", default="postgres", choices=sorted(ENGINES))
    parser.add_argument("--cases", default="pages", help="a comma-separated list of pages, deep and lookup")
    parser.add_argument("--tables", default="", help="the engine's tables to read in every case (comma-separated)")
    parser.add_argument("--table", dest="tables", help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0, help="how long each phase calls")
    parser.add_argument("--styles", default=",".join(STYLES), help="a comma-separated subset of " + ",".join(STYLES))
    args = parser.parse_args()
    engine = ENGINES[args.engine]
    cases = [c for c in args.cases.split(",") if c]
    tables = [t for t in args.tables.split(",") if t]
    for case in cases:
        if case not in engine["cases"]:
            parser.error(f"{args.engine} has the cases {', '.join(engine['cases'])}")
    for table in tables:
        if table not in engine["tables"]:
            parser.error(f"{args.engine} has the tables {', '.join(engine['tables'])}")
    run(args.engine, cases, [s for s in args.styles.split(",") if s], args.rounds, args.seconds, tables or None)


if __name__ == "__main__":
    main()
