#!/usr/bin/env python3
"""Rows per second and CPU per row of the generated preview servers of every style (REST, GraphQL,
gRPC, SOAP) for 100-row pages, against psycopg2 at its best reading the same rows. 16 clients,
each a process of its own, decode every answer on kept connections: psycopg2 in autocommit,
connected once before anything is timed; the HTTP styles connect before each phase's clock starts
(the servers close a connection idle for 5 s); gRPC keeps one channel per client for the whole run.
Each phase calls for --seconds; a round runs psycopg2, a style, psycopg2, the next style, ...,
psycopg2, and a style's ratio is its rate against the mean of the two psycopg2 phases around it,
the median over the rounds; latencies are p50/p95 over all rounds.

CPU is counted where it is spent, from /proc. The server is every process below its keeper (the
keeper is the sidecar's, not the bundle's), read every 20 ms so that processes starting and ending
within a phase count too: the servers ignore SIGCHLD, so their children's CPU never reaches a
parent's cutime. The database is the whole scratch cluster, its live processes and the backends its
postmaster has reaped. psycopg2's own side is its 16 readers. Rows per CPU-second of server and
database together are set against psycopg2's, readers and database together.

Two tables: bench.film, the standard, short rows like a film catalogue's (an id, a title, a
description of about 100 characters, a year, small integers, two numerics, an enum, a timestamptz,
a text[], a tsvector); bench.wide (15 columns: text[], integer[], tsvector, numeric, double,
bigint, timestamps, a date, an enum). Needs the scratch PostgreSQL of scripts/pg.sh:
  source scripts/pg.sh; pg_start
  /usr/bin/python3 bench/rest_preview_bench.py [--table film|wide] [--styles rest,grpc] [--rounds 3] [--seconds 2]
  pg_stop
Targets on bench.film, printed beside each figure: rows/s against psycopg2's REST >= 0.25 (aim
0.40), GraphQL >= 0.25, gRPC and SOAP >= 0.12; rows per CPU-second against psycopg2's REST and
GraphQL >= 0.50, gRPC and SOAP >= 0.35; every p95 under 20 ms. Also printed: the machine's load,
the processes and PSS of the four previews while idle (keepers included; targets 16 processes and
300 MiB), how each phase's connections sat on the server's processes, each server process's CPU."""

import argparse
import http.client
import json
import multiprocessing
import multiprocessing.connection
import os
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
SAMPLE_S = 0.02  # how often a server's processes are read while a phase runs
WARM_S = 0.5
BASELINE = "psycopg2"
STYLES = ("rest", "graphql", "grpc", "soap")
# Against psycopg2: (rows per second, rows per CPU-second of server and database); p95 for all.
TARGETS = {"rest": (0.25, 0.50), "graphql": (0.25, 0.50), "grpc": (0.12, 0.35), "soap": (0.12, 0.35)}
AIMS = {"rest": 0.40}
P95_MS = 20.0
TABLES = {
    "film": {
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
    },
    "wide": {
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
    },
}
FIXTURE = "CREATE SCHEMA bench;" + "".join(t["fixture"].replace("{rows}", str(PAGE * PAGES)) for t in TABLES.values())


# ---- clients: each holds one side's connection and makes calls on it, decoding every answer ----


class _Http:
    def __init__(self, target):
        self.target, self.conn = target, None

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
    def call(self, page):
        data = self.answer("GET", f"/api/{self.target['route']}?per_page={PAGE}&page={1 + page}")
        return len(json.loads(data)["items"])


class _GraphQL(_Http):
    def __init__(self, target):
        super().__init__(target)
        self.field = target["list_field"]
        self.query = f"query($o: Int) {{ {self.field}(limit: {PAGE}, offset: $o) {{ {' '.join(target['fields'])} }} }}"

    def call(self, page):
        body = json.dumps({"query": self.query, "variables": {"o": page * PAGE}})
        data = self.answer("POST", "/graphql", body, {"content-type": "application/json"})
        return len(json.loads(data)["data"][self.field])


class _Soap(_Http):
    ENVELOPE = (
        '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" xmlns:tns="{ns}"><soap:Body>'
        "<tns:{op}><tns:limit>{limit}</tns:limit><tns:offset>{offset}</tns:offset></tns:{op}>"
        "</soap:Body></soap:Envelope>"
    )

    def __init__(self, target):
        from lxml import etree

        super().__init__(target)
        self.parse = etree.fromstring

    def call(self, page):
        t = self.target
        body = self.ENVELOPE.format(ns=t["namespace"], op=t["operation"], limit=PAGE, offset=page * PAGE)
        data = self.answer("POST", "/soap", body, {"content-type": "text/xml; charset=utf-8", "soapaction": '""'})
        answer = self.parse(data)[0][0]  # Envelope / Body / the operation's response
        return sum(1 for row in answer.iter() if row.getparent() is answer)


class _Grpc:
    def __init__(self, target):
        import grpc

        sys.path.insert(0, target["bundle"])
        import grpc_runtime

        files = grpc_runtime.compile_proto(target["bundle"], target["proto"]).file
        descriptors = grpc_runtime.Descriptors(files)
        package, model = target["package"], target["model"]
        self.request = descriptors.message_class(f"{package}.List{model}Request")
        response = descriptors.message_class(f"{package}.List{model}Response")
        self.ready = grpc.channel_ready_future
        self.channel = grpc.insecure_channel(f"127.0.0.1:{target['port']}")
        self.method = self.channel.unary_unary(
            f"/{package}.{target['service']}/List{model}",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=response.FromString,
        )

    def prepare(self):
        self.ready(self.channel).result(timeout=60)

    def call(self, page):
        return len(self.method(self.request(limit=PAGE, offset=page * PAGE)).items)

    def finish(self):
        pass

    def close(self):
        self.channel.close()


class _Psycopg2:
    """The baseline at its best: one connection for the whole run, made before anything is timed,
    in autocommit, so a read is one statement with no transaction around it."""

    def __init__(self, target):
        import psycopg2

        s = target["settings"]
        self.conn = psycopg2.connect(
            host=s["host"], port=int(s["port"]), dbname=s["database"], user=s["username"], password=s["password"]
        )
        self.conn.autocommit = True
        columns = TABLES[target["table"]]["columns"]
        self.statement = (
            f"SELECT {columns} FROM bench.{target['table']} ORDER BY {columns.split(',')[0]} LIMIT %s OFFSET %s"
        )

    def prepare(self):
        pass

    def call(self, page):
        with self.conn.cursor() as cur:
            cur.execute(self.statement, (PAGE, page * PAGE))
            return len(cur.fetchall())

    def finish(self):
        pass

    def close(self):
        self.conn.close()


CLIENT = {"rest": _Rest, "graphql": _GraphQL, "grpc": _Grpc, "soap": _Soap, BASELINE: _Psycopg2}


def _client(pipe, index):
    """One client process: answers ("open", side, target), ("prepare", side, None) and
    ("run", side, deadline) with ("ok", value) or ("error", text) until it reads None."""
    sides, page = {}, index  # clients start on different pages
    for op, side, arg in iter(pipe.recv, None):
        try:
            if op == "open":
                sides[side] = CLIENT[arg["kind"]](arg)
                value = None
            elif op == "prepare":
                sides[side].prepare()
                value = None
            else:
                client, latencies, rows = sides[side], [], 0
                while time.monotonic() < arg:
                    start = time.monotonic()
                    rows += client.call(page % PAGES)
                    latencies.append(time.monotonic() - start)
                    page += 1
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

    def __init__(self):
        context = multiprocessing.get_context("spawn")
        self.pipes, self.processes = [], []
        for index in range(CLIENTS):
            ours, theirs = context.Pipe()
            process = context.Process(target=_client, args=(theirs, index), daemon=True)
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


class DatabaseCpu:
    """The scratch cluster's CPU seconds: its live processes and the backends its postmaster has
    reaped (postmaster waits for its children, so an ended backend's CPU reaches its cutime)."""

    def __init__(self, settings):
        import psycopg2

        self.conn = psycopg2.connect(
            host=settings["host"],
            port=int(settings["port"]),
            dbname=settings["database"],
            user=settings["username"],
            password=settings["password"],
        )
        self.postmaster = int(proc_counts._stat(self.conn.get_backend_pid())[1])

    def seconds(self):
        live = [self.postmaster] + proc_counts.children(self.postmaster)
        return proc_counts.cpu_seconds(live) + proc_counts.reaped_cpu_seconds(self.postmaster)

    def close(self):
        self.conn.close()


def _server_finders(keeper):
    """(every process below the keeper, read often; the same with its process group's, read at a
    phase's ends, which also finds a process whose parent ended)."""

    def below():
        return proc_counts.descendants(keeper)

    def every():
        return sorted(set(below()) | set(proc_counts.serving_processes(keeper)))

    return below, every


# ---- one phase ---------------------------------------------------------------------------------


def phase(clients, side, target, seconds, database=None):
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

    answers = clients.ask("run", side, start + seconds, meanwhile)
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
    met = value >= target if above else value < target
    return f"{'>=' if above else '<'}{target:g} {'ok' if met else 'NO'}"


def _totals(phases):
    rows = sum(p["rows"] for p in phases)
    server = sum(sum(p["server"].values()) for p in phases)
    database = sum(p["database"] for p in phases)
    return rows, server, database, rows / (server + database) if server + database else 0.0


def _percentiles(phases):
    latencies = sorted(x for p in phases for x in p["latencies"])
    return latencies[len(latencies) // 2] * 1000, statistics.quantiles(latencies, n=20)[-1] * 1000


def report(order, results, table, rounds, seconds, loads):
    baseline = [results[i] for i, side in enumerate(order) if side == BASELINE]
    pg_rate = statistics.median(p["rate"] for p in baseline)
    pg_rows, pg_readers, pg_db, pg_per_cpu = _totals(baseline)
    pg_p50, pg_p95 = _percentiles(baseline)
    print(f"machine: {os.cpu_count()} processors; load average {loads[0]} before, {loads[1]} after")
    print(
        f"psycopg2 (the baseline): {pg_rate:,.0f} rows/s, p50 {pg_p50:.1f} ms, p95 {pg_p95:.1f} ms;"
        f" readers {pg_readers / pg_rows * 1e6:.1f} us + database {pg_db / pg_rows * 1e6:.1f} us a row,"
        f" {pg_per_cpu:,.0f} rows per CPU-second"
    )
    print(
        f"{CLIENTS} clients, {PAGE}-row pages of bench.{table}, {rounds} rounds of {seconds:g} s phases;"
        " ratio: median over the rounds against the psycopg2 phases on either side; p50/p95 over all rounds"
    )
    header = (
        f"{'style':8} {'rows/s':>9} {'ratio':>6} {'target':>9} {'rounds':>17} {'p50 ms':>6} {'p95 ms':>6}"
        f" {'target':>6} {'server us':>9} {'db us':>6} {'rows/CPU-s':>10} {'vs pg':>6} {'target':>9}"
    )
    print(header)
    styles = [s for s in dict.fromkeys(order) if s != BASELINE]
    for style in styles:
        at = [i for i, side in enumerate(order) if side == style]
        phases = [results[i] for i in at]
        ratios = [results[i]["rate"] / ((results[i - 1]["rate"] + results[i + 1]["rate"]) / 2) for i in at]
        ratio = statistics.median(ratios)
        rows, server, database, per_cpu = _totals(phases)
        p50, p95 = _percentiles(phases)
        rate_target, cpu_target = TARGETS.get(style, (0.0, 0.0))
        print(
            f"{style:8} {statistics.median(p['rate'] for p in phases):>9,.0f} {ratio:>6.3f}"
            f" {_mark(ratio, rate_target):>9} {' '.join(f'{r:.3f}' for r in ratios):>17} {p50:>6.1f} {p95:>6.1f}"
            f" {_mark(p95, P95_MS, above=False):>6} {server / rows * 1e6:>9.1f} {database / rows * 1e6:>6.1f}"
            f" {per_cpu:>10,.0f} {per_cpu / pg_per_cpu:>6.3f} {_mark(per_cpu / pg_per_cpu, cpu_target):>9}"
        )
    aims = ", ".join(f"{style} {aim:g}" for style, aim in AIMS.items() if style in styles)
    if aims:
        print(f"aim of the ratio: {aims}")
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


# ---- the servers -------------------------------------------------------------------------------


def _targets(sidecar, settings, styles, table):
    """{style: what its clients need}; each style's bundle generated and its server started."""
    targets = {}
    for style in styles:
        gen = sidecar.call("gen.generate", {"api_type": style, "table_name": table, "schema": "bench"})
        start = {"table_name": table, "api_type": style, "db_config": settings, "display_name": None}
        port = sidecar.call("servers.start", dict(start, generation_id=gen["generation_id"]))["port"]
        bundle = gen["source_path"]
        config = json.loads(Path(bundle, "api_config.json").read_text(encoding="utf-8"))
        served, e = config["served"], config["endpoints"][0]["served"]
        target = {"kind": style, "port": port, "generation_id": gen["generation_id"], "bundle": bundle}
        listed = sidecar.call("servers.list", {})["servers"]
        target["keeper"] = next(s["pid"] for s in listed if s["generation_id"] == gen["generation_id"])
        target["model"], target["fields"] = e["model"], [f["ident"] for f in e["fields"]]
        target["route"], target["list_field"] = config["endpoints"][0]["route"], e["graphql_list"]
        target["package"], target["service"] = served["proto_package"], served["proto_service"]
        target["proto"] = f"{served['proto_package']}.proto"
        target["namespace"], target["operation"] = served["soap_namespace"], f"List{e['model']}"
        targets[style] = target
    return targets


def _load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def run(styles, table, rounds, seconds, sides=None):
    """Runs the bench; `sides` adds {name: target} sides measured like styles (their "kind" names a
    client in CLIENT)."""
    if sc.pg_settings() is None:
        sys.exit("start the scratch PostgreSQL first: source scripts/pg.sh; pg_start")
    database = f"bench_{os.getpid()}"
    sc.create_database(database)
    settings = dict(sc.pg_settings(), database=database)
    conn = sc.pg_connect(database)
    with conn.cursor() as cur:
        cur.execute(FIXTURE)
        cur.execute("ANALYZE bench.film, bench.wide")
    conn.close()
    sidecar = sc.Sidecar()
    clients = cpu = None
    try:
        sidecar.call("db.connect", {"database_type": "postgres", "connection_params": settings})
        targets = _targets(sidecar, settings, styles, table)
        idle_previews(targets, styles)
        targets[BASELINE] = {"kind": BASELINE, "settings": settings, "table": table}
        for name, target in (sides or {}).items():
            targets[name] = dict(target, settings=settings, table=table)
        clients = Clients()
        for side, target in targets.items():
            clients.ask("open", side, target)
        for side, target in targets.items():
            phase(clients, side, target, WARM_S)  # every side warmed up, its server's processes started
        cpu = DatabaseCpu(settings)
        order = [side for _ in range(rounds) for style in targets if style != BASELINE for side in (BASELINE, style)]
        order.append(BASELINE)
        loads = [_load()]
        results = [phase(clients, side, targets[side], seconds, cpu) for side in order]
        loads.append(_load())
        report(order, results, table, rounds, seconds, loads)
        for style in styles:
            sidecar.call("servers.stop", {"generation_id": targets[style]["generation_id"]})
    finally:
        if clients is not None:
            clients.close()
        if cpu is not None:
            cpu.close()
        sidecar.close()
        sc.drop_database(database)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0, help="how long each phase calls")
    parser.add_argument("--table", default="film", choices=sorted(TABLES), help="film (short rows) or wide")
    parser.add_argument("--styles", default=",".join(STYLES), help="a comma-separated subset of " + ",".join(STYLES))
    args = parser.parse_args()
    run([s for s in args.styles.split(",") if s], args.table, args.rounds, args.seconds)


if __name__ == "__main__":
    main()
