#!/usr/bin/env python3
"""A filtered list of the REST preview against psycopg2 running the same typed WHERE: a filter on
an indexed timestamptz column of a 1,000,000-row table (--same rows a value, 100 by default), the
value in the form the API serves it (ISO 8601 with its offset), one page of that many rows ordered
by the key. 16 clients, each a process of its own, decode every answer on kept connections;
psycopg2 is connected once before anything is timed, in autocommit, and runs
`WHERE at = %s::timestamptz ORDER BY id LIMIT n OFFSET 0`; the HTTP clients connect before each
phase's clock starts. The values cycle over 2,000 spread over the table. Also the same server's
first page of the same size without a filter: what the filter itself costs.

A round runs psycopg2, REST filtered, psycopg2, REST unfiltered, psycopg2, ...; each REST side's
ratio is its rate against the mean of the two psycopg2 phases around it, the median over the
rounds; latencies are p50/p95 over all rounds. CPU is counted per process from /proc as
bench/rest_preview_bench.py counts it: the server is every process below its keeper, the database
the whole scratch cluster, psycopg2's side its 16 readers; rows per CPU-second of server and
database together against psycopg2's readers and database together.

    source scripts/pg.sh; pg_start
    /usr/bin/python3 bench/filter_bench.py [--rounds 3] [--seconds 2] [--rows 1000000] [--same 100]
    pg_stop
"""

import argparse
import datetime
import json
import os
import statistics
import sys
from pathlib import Path
from urllib.parse import quote

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import rest_preview_bench as rpb  # noqa: E402
from rest_preview_bench import sc  # noqa: E402

VALUES = 2000
TARGET = 0.5
START = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
COLUMNS = "id, at, kind, note"
FIXTURE = """
CREATE SCHEMA bench;
CREATE TABLE bench.events (id integer PRIMARY KEY, at timestamptz NOT NULL, kind smallint NOT NULL, note text);
INSERT INTO bench.events
SELECT n, timestamptz '2024-01-01 00:00:00+00' + (n / {same}) * interval '1 minute', n % 7, 'event ' || n
FROM generate_series(0, {rows} - 1) AS n;
CREATE INDEX events_at ON bench.events (at);
ANALYZE bench.events;
"""
STATEMENT = f"SELECT {COLUMNS} FROM bench.events WHERE at = %s::timestamptz ORDER BY id LIMIT %s OFFSET 0"


class _Rest(rpb._Rest):
    def page(self, table, value):
        size = self.target["size"]
        data = self.answer("GET", f"/api/{self.tables[table]['route']}?at={quote(value)}&per_page={size}")
        return len(json.loads(data)["items"])


class _RestPages(rpb._Rest):
    """The same server's first page of the same size without a filter: what the filter adds."""

    def page(self, table, offset):
        size = self.target["size"]
        data = self.answer("GET", f"/api/{self.tables[table]['route']}?per_page={size}&page={1 + offset // size}")
        return len(json.loads(data)["items"])


class _Psycopg2(rpb._Psycopg2):
    def __init__(self, target):
        super().__init__(target)
        self.size = target["size"]

    def page(self, table, value):
        return len(self._read(STATEMENT, (value, self.size)))


def _client(pipe, index):
    """A client process of rest_preview_bench's loop, with the reads of this bench."""
    rpb.CLIENT.update({"rest-filter": _Rest, "rest-pages": _RestPages, "psycopg2-filter": _Psycopg2})
    rpb._client(pipe, index)


def served(minute):
    """A value of `at` as the REST API serves it (ISO 8601 with its offset)."""
    return (START + datetime.timedelta(minutes=minute)).isoformat()


def check_same_rows(port, settings, value, size):
    """Both sides answer the same rows for a value, before anything is timed."""
    status, _, raw = sc.http(port, "GET", f"/api/events?at={quote(value)}&per_page={size}")
    if status != 200:
        sys.exit(f"the REST preview answered {status}: {raw[:300]!r}")
    conn = _Psycopg2.connect(settings)
    with conn.cursor() as cur:
        cur.execute(STATEMENT, (value, size))
        want = [r[0] for r in cur.fetchall()]
    conn.close()
    got = [r["id"] for r in json.loads(raw)["items"]]
    if got != want or len(got) != size:
        sys.exit(f"the sides differ for {value}: REST {got}, psycopg2 {want}")


SIDES = {"psycopg2": "psycopg2", "rest": "REST, filtered", "rest-pages": "REST, first page unfiltered"}


def report(order, results, loads, rounds, seconds, rows, same):
    ratios = rpb.ratios_against(order, results, "psycopg2")
    print(f"machine load {loads[0]} before, {loads[1]} after")
    print(
        f"{rpb.CLIENTS} clients, a filter on an indexed timestamptz of {rows:,} rows ({same} rows a value, one page"
        f" each), {rounds} rounds of {seconds:g} s phases; ratios: median over the rounds against the psycopg2"
        " phases either side"
    )
    per_cpu, median = {}, {}
    for side, label in SIDES.items():
        phases = [results[i] for i, s in enumerate(order) if s == side]
        total, cpu, database, per_cpu[side] = rpb._totals(phases)
        p50, p95 = rpb.percentiles(phases)
        mine = [ratios[i] for i, s in enumerate(order) if s == side and i in ratios]
        median[side] = statistics.median(mine) if mine else 1.0
        against = f"; rows/s ratio {median[side]:.3f} ({' '.join(f'{r:.3f}' for r in mine)})" if mine else ""
        print(
            f"{label}: {statistics.median(p['rate'] for p in phases):,.0f} rows/s, p50 {p50:.1f} ms, p95 {p95:.1f} ms;"
            f" {'readers' if side == 'psycopg2' else 'server'} {cpu / total * 1e6:.1f} us + database"
            f" {database / total * 1e6:.1f} us a row, {per_cpu[side]:,.0f} rows per CPU-second{against}"
        )
    print(
        f"REST filtered against psycopg2: rows/s {median['rest']:.3f} (target >= {TARGET:g}"
        f" {'ok' if median['rest'] >= TARGET else 'NO'}), rows per CPU-second {per_cpu['rest'] / per_cpu['psycopg2']:.3f};"
        f" against its unfiltered pages: rows/s {median['rest'] / median['rest-pages']:.3f},"
        f" rows per CPU-second {per_cpu['rest'] / per_cpu['rest-pages']:.3f}"
    )


def run(rounds, seconds, rows, same):
    settings = sc.pg_settings()
    if settings is None:
        sys.exit("start the scratch database first: source scripts/pg.sh; pg_start")
    name = f"filter_bench_{os.getpid()}"
    admin = sc.pg_connect("postgres")
    with admin.cursor() as cur:
        cur.execute(f"CREATE DATABASE {name}")
    admin.close()
    sidecar = clients = cpu = None
    try:
        conn = sc.pg_connect(name)
        with conn.cursor() as cur:
            cur.execute(FIXTURE.replace("{rows}", str(rows)).replace("{same}", str(same)))
        conn.close()
        settings = dict(settings, database=name)
        sidecar = sc.Sidecar()
        sidecar.call("db.connect", {"database_type": "postgres", "connection_params": settings})
        gen = sidecar.call("gen.generate", {"api_type": "rest", "table_names": ["events"], "schemas": ["bench"]})
        start = {"table_name": "events", "api_type": "rest", "db_config": settings, "display_name": None}
        port = sidecar.call("servers.start", dict(start, generation_id=gen["generation_id"]))["port"]
        listed = sidecar.call("servers.list", {})["servers"]
        keeper = next(s["pid"] for s in listed if s["generation_id"] == gen["generation_id"])
        values = [served(i * (rows // same) // VALUES) for i in range(VALUES)]
        check_same_rows(port, settings, values[VALUES // 2], same)
        filtered = {"case": "filter", "table": "events", "items": values}
        works = {"psycopg2": filtered, "rest": filtered}
        # The first page, as a filter's answer is one: no offset's reading counted.
        works["rest-pages"] = {"case": "pages", "table": "events", "items": [0]}
        server = {"port": port, "keeper": keeper, "tables": {"events": {"route": "events"}}, "size": same}
        targets = {
            "psycopg2": {"kind": "psycopg2-filter", "settings": settings, "statements": {}, "size": same},
            "rest": dict(server, kind="rest-filter"),
            "rest-pages": dict(server, kind="rest-pages"),
        }
        clients = rpb.Clients(run=_client)
        for side, target in targets.items():
            clients.ask("open", side, target)
        cpu = rpb.PostgresCpu(settings)
        for side, target in targets.items():
            rpb.phase(clients, side, target, works[side], rpb.WARM_S)  # all warmed, the server's processes started
        order = [side for _ in range(rounds) for style in ("rest", "rest-pages") for side in ("psycopg2", style)]
        order.append("psycopg2")
        loads = [rpb.machine_load()]
        results = [rpb.phase(clients, side, targets[side], works[side], seconds, cpu) for side in order]
        loads.append(rpb.machine_load())
        report(order, results, loads, rounds, seconds, rows, same)
        sidecar.call("servers.stop", {"generation_id": gen["generation_id"]})
    finally:
        if clients is not None:
            clients.close()
        if cpu is not None:
            cpu.close()
        if sidecar is not None:
            sidecar.close()
        sc.drop_database(name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0, help="how long each phase calls")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--same", type=int, default=100, help="rows sharing a value: the rows of one answer")
    args = parser.parse_args()
    run(args.rounds, args.seconds, args.rows, args.same)


if __name__ == "__main__":
    main()
