#!/usr/bin/env python3
"""Rows per second of the generated preview servers of every style (REST, GraphQL, gRPC, SOAP) for
100-row pages, 16 concurrent clients that keep their connections (one channel for gRPC) and decode
every answer, against psycopg2 reading the same rows on one connection per client. Two tables:
bench.film, short rows like a film catalogue's (an id, a title, a description of about 100
characters, a year, small integers, two numerics, an enum, a timestamptz, a text[], a tsvector),
where the targets hold, and bench.wide (15 columns: text[], integer[], tsvector, numeric, double,
bigint, timestamps, a date, an enum), where psycopg2's cost per value flatters the ratio. One run:
the sides alternate round by round; the figure is the median of the rounds, latencies are p50/p95
over all of them. Needs the scratch PostgreSQL of scripts/pg.sh:
  source scripts/pg.sh; pg_start; /usr/bin/python3 bench/rest_preview_bench.py [--table film|wide]; pg_stop
Targets on bench.film: rows per second against psycopg2 REST and GraphQL >= 0.25 (the aim for
REST 0.40), gRPC and SOAP >= 0.12, every style's p95 under 20 ms. Also printed, from /proc: the
processes and PSS of the four previews while idle (keepers included), how each round's kept
connections sat on the server's processes, the CPU per row of the server's processes and of the
database (the scratch cluster's processes, ended backends included), the same for psycopg2 (its
readers and the database), each style's rows per CPU-second against psycopg2's (CPU per row differs
across machines several times over; the ratio less), and each server process's CPU seconds."""

import argparse
import http.client
import json
import multiprocessing
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "standin"))
import proc_counts  # noqa: E402
import sidecar_client as sc  # noqa: E402

CLIENTS = 16
PAGE = 100
PAGES = 20
STYLES = ("rest", "graphql", "grpc", "soap")
TARGETS = {"rest": 0.25, "graphql": 0.25, "grpc": 0.12, "soap": 0.12}
# A short-row table like a film catalogue's, where the targets hold, and the wide one beside it.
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


# ---- clients: each runs `requests` calls on one kept connection and decodes every answer -------


def _timed(requests, call):
    latencies, rows = [], 0
    for i in range(requests):
        start = time.perf_counter()
        rows += call(i % PAGES)
        latencies.append(time.perf_counter() - start)
    return latencies, rows


def _rest(target, requests):
    conn = http.client.HTTPConnection("127.0.0.1", target["port"], timeout=60)

    def call(page):
        conn.request("GET", f"/api/{target['route']}?per_page={PAGE}&page={1 + page}")
        return len(json.loads(conn.getresponse().read())["items"])

    try:
        return _timed(requests, call)
    finally:
        conn.close()


def _graphql(target, requests):
    conn = http.client.HTTPConnection("127.0.0.1", target["port"], timeout=60)
    field = target["list_field"]
    query = f"query($o: Int) {{ {field}(limit: {PAGE}, offset: $o) {{ {' '.join(target['fields'])} }} }}"

    def call(page):
        body = json.dumps({"query": query, "variables": {"o": page * PAGE}})
        conn.request("POST", "/graphql", body, {"content-type": "application/json"})
        return len(json.loads(conn.getresponse().read())["data"][field])

    try:
        return _timed(requests, call)
    finally:
        conn.close()


def _grpc(target, requests):
    import grpc

    sys.path.insert(0, target["bundle"])
    import grpc_runtime

    files = grpc_runtime.compile_proto(target["bundle"], target["proto"]).file
    descriptors = grpc_runtime.Descriptors(files)
    package, model = target["package"], target["model"]
    request_class = descriptors.message_class(f"{package}.List{model}Request")
    response_class = descriptors.message_class(f"{package}.List{model}Response")
    channel = grpc.insecure_channel(f"127.0.0.1:{target['port']}")
    method = channel.unary_unary(
        f"/{package}.{target['service']}/List{model}",
        request_serializer=lambda m: m.SerializeToString(),
        response_deserializer=response_class.FromString,
    )
    try:
        return _timed(requests, lambda page: len(method(request_class(limit=PAGE, offset=page * PAGE)).items))
    finally:
        channel.close()


def _soap(target, requests):
    from lxml import etree

    conn = http.client.HTTPConnection("127.0.0.1", target["port"], timeout=60)
    envelope = (
        '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" xmlns:tns="{ns}"><soap:Body>'
        "<tns:{op}><tns:limit>{limit}</tns:limit><tns:offset>{offset}</tns:offset></tns:{op}>"
        "</soap:Body></soap:Envelope>"
    )

    def call(page):
        body = envelope.format(ns=target["namespace"], op=target["operation"], limit=PAGE, offset=page * PAGE)
        conn.request("POST", "/soap", body, {"content-type": "text/xml; charset=utf-8", "soapaction": '""'})
        root = etree.fromstring(conn.getresponse().read())
        answer = root[0][0]  # Envelope / Body / the operation's response
        return sum(1 for row in answer.iter() if row.getparent() is answer)

    try:
        return _timed(requests, call)
    finally:
        conn.close()


def _psycopg2(target, requests):
    import psycopg2

    s = target["settings"]
    conn = psycopg2.connect(
        host=s["host"], port=int(s["port"]), dbname=s["database"], user=s["username"], password=s["password"]
    )

    columns = TABLES[target["table"]]["columns"]
    statement = f"SELECT {columns} FROM bench.{target['table']} ORDER BY {columns.split(',')[0]} LIMIT %s OFFSET %s"

    def call(page):
        with conn.cursor() as cur:
            cur.execute(statement, (PAGE, page * PAGE))
            rows = len(cur.fetchall())
        conn.rollback()
        return rows

    try:
        return _timed(requests, call)
    finally:
        conn.close()


CLIENT = {"rest": _rest, "graphql": _graphql, "grpc": _grpc, "soap": _soap, "psycopg2": _psycopg2}


def _client(args):
    style, target, requests = args
    return CLIENT[style](target, requests)


def _round(pool, style, target, requests, counters=None):
    watch = counters.begin(style, target) if counters else None
    start = time.perf_counter()
    results = pool.map_async(_client, [(style, target, requests)] * CLIENTS)
    while not results.ready():
        if watch:
            watch.sample()
        results.wait(0.25)
    elapsed = time.perf_counter() - start
    results = results.get()
    rows = sum(n for _, n in results)
    if watch:
        watch.end(rows)
    return rows / elapsed, [x for lat, _ in results for x in lat]


# ---- where the work goes: the server's processes and the database, from /proc -----------------


class _Watch:
    """One round of one style: the spread of its connections at their most, CPU used meanwhile."""

    def __init__(self, counters, style, target):
        self.counters, self.style, self.target = counters, style, target
        self.spread = {}
        self.cpu = self.cpu_now()

    def cpu_now(self):
        # psycopg2's side: its readers are its own clients.
        servers = self.target.get("readers") or proc_counts.serving_processes(self.target["keeper"])
        return {"server": self.per_pid(servers), "database": self.counters.database_cpu()}

    @staticmethod
    def per_pid(pids):
        return {pid: proc_counts.cpu_seconds([pid]) for pid in pids}

    def sample(self):
        if "keeper" in self.target:
            held = proc_counts.connections_by_process(
                proc_counts.serving_processes(self.target["keeper"]), self.target["port"]
            )
            if sum(held.values()) > sum(self.spread.values()):
                self.spread = held
        # A process that ends in the round takes its CPU with it: what it had used is kept.
        for side, now in self.cpu_now().items():
            for pid, used in now.items():
                self.cpu[side].setdefault(pid, 0.0)
                self.counters.last[side][pid] = used

    def end(self, rows):
        self.sample()
        per_pid = {
            side: {p: self.counters.last[side].get(p, 0.0) - u for p, u in cpu.items()}
            for side, cpu in self.cpu.items()
        }
        self.counters.add(self.style, self.spread, per_pid, rows)


class Counters:
    def __init__(self, settings):
        import psycopg2

        self.conn = psycopg2.connect(
            host=settings["host"],
            port=int(settings["port"]),
            dbname=settings["database"],
            user=settings["username"],
            password=settings["password"],
        )
        self.conn.autocommit = True
        self.backend = self.conn.get_backend_pid()
        self.spreads, self.used, self.rows, self.server_cpu = {}, {}, {}, {}
        self.last = {"server": {}, "database": {}}

    def database_cpu(self):
        """The cluster's CPU seconds so far: its live processes and those its postmaster has reaped
        (psycopg2's readers connect once a round and their backends end with it)."""
        postmaster = int(proc_counts._stat(self.backend)[1])
        live = [postmaster] + proc_counts.children(postmaster)
        return {"live": proc_counts.cpu_seconds(live), "reaped": proc_counts.reaped_cpu_seconds(postmaster)}

    def begin(self, style, target):
        return _Watch(self, style, target) if "keeper" in target or "readers" in target else None

    def add(self, style, spread, per_pid, rows):
        self.spreads.setdefault(style, []).append(sorted(spread.values(), reverse=True))
        total = self.used.setdefault(style, {"server": 0.0, "database": 0.0})
        for side in total:
            total[side] += sum(per_pid[side].values())
        shares = self.server_cpu.setdefault(style, {})
        for pid, used in per_pid["server"].items():
            shares[pid] = shares.get(pid, 0.0) + used
        self.rows[style] = self.rows.get(style, 0) + rows

    def per_cpu_second(self, style):
        used = self.used[style]
        cpu = used["server"] + used["database"]
        return self.rows[style] / cpu if cpu else 0.0

    def report(self):
        print("where the work goes (connections held per process at their most, each round; CPU per row;")
        print("psycopg2's server is its 16 readers; the last column is rows/CPU-s against psycopg2's)")
        print(f"{'style':10} {'server us':>9} {'db us':>7} {'rows/CPU-s':>10} {'vs pg':>6}  connections per process")
        baseline = self.per_cpu_second("psycopg2") if "psycopg2" in self.used else 0.0
        for style, spreads in self.spreads.items():
            rows, used = self.rows[style], self.used[style]
            rate = self.per_cpu_second(style)
            print(
                f"{style:10} {used['server'] / rows * 1e6:>9.1f} {used['database'] / rows * 1e6:>7.1f}"
                f" {rate:>10,.0f} {rate / baseline if baseline else 0:>6.3f}"
                f"  {' '.join(str(s) for s in spreads if s)}"
            )
        print("server CPU seconds per process over the rounds (gRPC: its one gRPC process and its workers)")
        for style, shares in self.server_cpu.items():
            if style == "psycopg2":
                continue
            print(f"{style:10} {' '.join(f'{x:.1f}' for x in sorted(shares.values(), reverse=True) if x >= 0.05)}")
        self.conn.close()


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


# ---- the servers -----------------------------------------------------------------------------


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
        target = {"port": port, "generation_id": gen["generation_id"], "bundle": bundle, "model": e["model"]}
        listed = sidecar.call("servers.list", {})["servers"]
        target["keeper"] = next(s["pid"] for s in listed if s["generation_id"] == gen["generation_id"])
        target["fields"] = [f["ident"] for f in e["fields"]]
        target["route"], target["list_field"] = config["endpoints"][0]["route"], e["graphql_list"]
        target["package"], target["service"] = served["proto_package"], served["proto_service"]
        target["proto"] = f"{served['proto_package']}.proto"
        target["namespace"], target["operation"] = served["soap_namespace"], f"List{e['model']}"
        targets[style] = target
    return targets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--requests", type=int, default=60, help="calls per client per round")
    parser.add_argument("--table", default="film", choices=sorted(TABLES), help="film (short rows) or wide")
    parser.add_argument("--styles", default=",".join(STYLES), help="a comma-separated subset of " + ",".join(STYLES))
    args = parser.parse_args()
    styles = [s for s in args.styles.split(",") if s]
    if sc.pg_settings() is None:
        sys.exit("start the scratch PostgreSQL first: source scripts/pg.sh; pg_start")
    database = f"bench_{os.getpid()}"
    sc.create_database(database)
    settings = dict(sc.pg_settings(), database=database)
    import psycopg2

    conn = psycopg2.connect(
        host=settings["host"],
        port=int(settings["port"]),
        dbname=database,
        user=settings["username"],
        password=settings["password"],
    )
    with conn, conn.cursor() as cur:
        cur.execute(FIXTURE)
        cur.execute("ANALYZE bench.film, bench.wide")
    conn.close()
    sidecar = sc.Sidecar()
    try:
        sidecar.call("db.connect", {"database_type": "postgres", "connection_params": settings})
        targets = _targets(sidecar, settings, styles, args.table)
        idle_previews(targets, styles)
        counters = Counters(settings)
        targets["psycopg2"] = {"settings": settings, "table": args.table}
        rates = {s: [] for s in targets}
        latencies = {s: [] for s in targets}
        with multiprocessing.get_context("spawn").Pool(CLIENTS) as pool:
            targets["psycopg2"]["readers"] = [p.pid for p in pool._pool]
            for style, target in targets.items():
                _round(pool, style, target, 5)  # warm every side up
            for _ in range(args.rounds):
                for style, target in targets.items():
                    rate, lat = _round(pool, style, target, args.requests, counters)
                    rates[style].append(rate)
                    latencies[style] += lat
        pg = statistics.median(rates["psycopg2"])
        print(f"{CLIENTS} clients, {PAGE}-row pages of bench.{args.table}, median of {args.rounds} interleaved rounds")
        print(f"{'side':10} {'rows/s':>10} {'ratio':>7} {'target':>7} {'p50 ms':>7} {'p95 ms':>7}")
        for style in targets:
            rate = statistics.median(rates[style])
            lat = sorted(latencies[style])
            p50, p95 = lat[len(lat) // 2] * 1000, statistics.quantiles(lat, n=20)[-1] * 1000
            target = f">={TARGETS[style]:.2f}" if style in TARGETS else ""
            print(f"{style:10} {rate:>10,.0f} {rate / pg:>7.3f} {target:>7} {p50:>7.1f} {p95:>7.1f}")
        print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}, psycopg2 {pg:,.0f} rows/s")
        counters.report()
        for style in styles:
            sidecar.call("servers.stop", {"generation_id": targets[style]["generation_id"]})
    finally:
        sidecar.close()
        sc.drop_database(database)


if __name__ == "__main__":
    main()
