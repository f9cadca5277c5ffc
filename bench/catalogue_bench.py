#!/usr/bin/env python3
"""The catalogue on a wide database against a 4-table one in the same server, through the real
sidecar: generating one table, db.tables against the catalogue statements it needs made directly,
and db.tables on the wide database against the 4-table one. The two databases alternate round
by round; each figure is the median of the rounds. Makes its own databases (5,000 tables on
PostgreSQL, 2,000 on MariaDB, 6 columns each) and drops them after.
Needs the scratch servers of scripts/pg.sh and scripts/mysql.sh (either one is enough):
  source scripts/pg.sh; source scripts/mysql.sh; pg_start; mysql_start
  /usr/bin/python3 bench/catalogue_bench.py [--rounds 3] [--pg-tables 5000] [--mysql-tables 2000]
  pg_stop; mysql_stop
Targets: generating one table <= 1.5x the 4-table time; db.tables <= 1.5x its statements made
directly. The list shown (<= 2x the 4-table one, under 300 ms) is timed in the real window by
bench/catalogue_window_bench.py."""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "standin"))
sys.path.insert(0, str(ROOT / "build-resources"))
import sidecar_client as sc  # noqa: E402
from sidecar.engines import mysql as mysql_engine  # noqa: E402
from sidecar.engines import postgres as pg_engine  # noqa: E402

SMALL = 4
COLUMNS = "id serial PRIMARY KEY, name text, qty integer, price numeric(10,2), tags text[], made timestamptz"
MYSQL_COLUMNS = "id int AUTO_INCREMENT PRIMARY KEY, name text, qty int, price decimal(10,2), tags json, made datetime"


def _timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class Postgres:
    engine_id = "postgres"
    schema = "wide"

    def __init__(self, tables):
        self.tables = tables
        self.settings = sc.pg_settings()

    def make(self, name, tables):
        admin = sc.pg_connect("postgres")
        with admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {name}")
            cur.execute(f"CREATE DATABASE {name}")
        admin.close()
        conn = sc.pg_connect(name)
        with conn.cursor() as cur:
            cur.execute(f"CREATE SCHEMA {self.schema}")
            for start in range(0, tables, 500):
                cur.execute(
                    "".join(
                        f"CREATE TABLE {self.schema}.t{i} ({COLUMNS}); INSERT INTO {self.schema}.t{i} (name) VALUES ('a');"
                        for i in range(start, min(tables, start + 500))
                    )
                )
            cur.execute("ANALYZE")
        conn.close()
        return dict(self.settings, database=name)

    def drop(self, name):
        sc.drop_database(name)

    def direct(self, settings):
        """The statements db.tables needs for a long listing, on a connection of the benchmark's own."""
        conn = sc.pg_connect(settings["database"])
        conn.autocommit = False

        def run():
            with conn.cursor() as cur:
                cur.execute(pg_engine._LISTING_SQL.format(names=pg_engine._NAMES_SQL), ([self.schema], None, None))
                cur.fetchall()
            conn.rollback()

        return run, conn.close


class MySql:
    engine_id = "mysql"

    def __init__(self, tables):
        self.tables = tables
        self.settings = sc.mysql_settings()
        self.schema = None

    def make(self, name, tables):
        sc.mysql_admin(f"DROP DATABASE IF EXISTS {name}; CREATE DATABASE {name};")
        sc.mysql_admin(
            "".join(
                f"CREATE TABLE t{i} ({MYSQL_COLUMNS}); INSERT INTO t{i} (name) VALUES ('a');" for i in range(tables)
            ),
            name,
        )
        sc.mysql_admin(f"GRANT ALL ON {name}.* TO '{self.settings['username']}'@'{self.settings['host']}'")
        return dict(self.settings, database=name)

    def drop(self, name):
        sc.mysql_admin(f"DROP DATABASE IF EXISTS {name}")

    def direct(self, settings):
        import pymysql

        conn = pymysql.connect(
            host=settings["host"],
            port=int(settings["port"]),
            user=settings["username"],
            password=settings["password"],
            database=settings["database"],
        )

        def run():
            with conn.cursor() as cur:
                mysql_engine.listing(cur, [settings["database"]], wide=True)
            conn.rollback()

        return run, conn.close


def bench(server, rounds):
    pid = os.getpid()
    names = {"small": f"cat_bench_small_{pid}", "wide": f"cat_bench_wide_{pid}"}
    sidecar = None
    try:
        made = time.perf_counter()
        dbs = {"small": server.make(names["small"], SMALL), "wide": server.make(names["wide"], server.tables)}
        print(f"{server.engine_id}: made {server.tables:,} and {SMALL} tables in {time.perf_counter() - made:.1f} s")
        sidecar = sc.Sidecar()
        times = {(k, m): [] for k in dbs for m in ("tables", "generate", "direct")}
        for round_no in range(rounds + 1):  # the first round warms both sides up
            for kind, settings in dbs.items():
                schema = server.schema or settings["database"]
                sidecar.call("db.connect", {"database_type": server.engine_id, "connection_params": settings})
                run_direct, close_direct = server.direct(settings)
                try:
                    measured = {
                        "tables": _timed(lambda: sidecar.call("db.tables", {"schemas": [schema]})),
                        "direct": _timed(run_direct),
                        # The middle of five: one call is a few milliseconds.
                        "generate": sorted(
                            _timed(
                                lambda: sidecar.call(
                                    "gen.generate", {"api_type": "rest", "table_names": ["t1"], "schemas": [schema]}
                                )
                            )
                            for _ in range(5)
                        )[2],
                    }
                finally:
                    close_direct()
                if round_no:
                    for m, t in measured.items():
                        times[(kind, m)].append(t)
        med = {k: statistics.median(v) * 1000 for k, v in times.items()}
        n = server.tables
        print(
            f"  generate one table: {med[('wide', 'generate')]:.1f} ms on {n:,} tables,"
            f" {med[('small', 'generate')]:.1f} ms on {SMALL}:"
            f" ratio {med[('wide', 'generate')] / med[('small', 'generate')]:.2f} (target <= 1.5)"
        )
        print(
            f"  db.tables on {n:,} tables: {med[('wide', 'tables')]:.1f} ms, its statements made directly"
            f" {med[('wide', 'direct')]:.1f} ms: ratio {med[('wide', 'tables')] / med[('wide', 'direct')]:.2f}"
            " (target <= 1.5)"
        )
        print(
            f"  db.tables on {SMALL} tables: {med[('small', 'tables')]:.1f} ms, the wide one's ratio"
            f" {med[('wide', 'tables')] / med[('small', 'tables')]:.2f} (the list shown, <= 2x, is timed in the"
            " real window: bench/catalogue_window_bench.py)"
        )
    finally:
        if sidecar is not None:
            sidecar.close()
        for name in names.values():
            server.drop(name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pg-tables", type=int, default=5000)
    parser.add_argument("--mysql-tables", type=int, default=2000)
    args = parser.parse_args()
    servers = []
    if sc.pg_settings() is not None:
        servers.append(Postgres(args.pg_tables))
    if sc.mysql_settings() is not None and os.environ.get("CORVANE_TEST_MYSQL_SOCKET"):
        servers.append(MySql(args.mysql_tables))
    if not servers:
        sys.exit("start a scratch server first: source scripts/pg.sh; pg_start (or scripts/mysql.sh)")
    for server in servers:
        bench(server, args.rounds)


if __name__ == "__main__":
    main()
