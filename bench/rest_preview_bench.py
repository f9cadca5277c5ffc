#!/usr/bin/env python3
"""Rows per second of a generated REST preview server for a 100-row page with 16 concurrent
clients, against the same query through psycopg2 on one connection per client, side by side in
one run (the two sides alternate round by round). Needs the scratch PostgreSQL of scripts/pg.sh:
  source scripts/pg.sh; pg_start; /usr/bin/python3 bench/rest_preview_bench.py [--rounds 6]; pg_stop
Target: the server's rows per second at least 0.1 of psycopg2's, with its p95 under 50 ms."""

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
import sidecar_client as sc  # noqa: E402

CLIENTS = 16
PAGE = 100


def _rest_client(args):
    port, requests = args
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    latencies, rows = [], 0
    for i in range(requests):
        start = time.perf_counter()
        conn.request("GET", f"/api/series?per_page={PAGE}&page={1 + i % 10}")
        body = conn.getresponse().read()
        latencies.append(time.perf_counter() - start)
        rows += len(json.loads(body)["items"])
    conn.close()
    return latencies, rows


def _pg_client(args):
    import psycopg2

    settings, requests = args
    conn = psycopg2.connect(
        host=settings["host"],
        port=int(settings["port"]),
        dbname=settings["database"],
        user=settings["username"],
        password=settings["password"],
    )
    latencies, rows = [], 0
    with conn.cursor() as cur:
        for i in range(requests):
            start = time.perf_counter()
            cur.execute("SELECT id, label FROM standin.series ORDER BY id LIMIT %s OFFSET %s", (PAGE, PAGE * (i % 10)))
            rows += len(cur.fetchall())
            conn.rollback()
            latencies.append(time.perf_counter() - start)
    conn.close()
    return latencies, rows


def _round(pool, fn, arg, requests):
    start = time.perf_counter()
    results = pool.map(fn, [(arg, requests)] * CLIENTS)
    elapsed = time.perf_counter() - start
    latencies = [x for lat, _ in results for x in lat]
    return sum(rows for _, rows in results) / elapsed, latencies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--requests", type=int, default=100, help="requests per client per round")
    args = parser.parse_args()
    if sc.pg_settings() is None:
        sys.exit("start the scratch PostgreSQL first: source scripts/pg.sh; pg_start")
    database = f"standin_bench_{os.getpid()}"
    sc.create_database(database)
    sidecar = sc.Sidecar()
    try:
        settings = dict(sc.pg_settings(), database=database)
        sidecar.call("db.connect", {"database_type": "postgres", "connection_params": settings})
        gen = sidecar.call("gen.generate", {"api_type": "rest", "table_name": "series", "schema": "standin"})
        port = sidecar.call(
            "servers.start",
            {
                "table_name": "series",
                "api_type": "rest",
                "db_config": settings,
                "generation_id": gen["generation_id"],
                "display_name": None,
            },
        )["port"]
        rest_rates, pg_rates, rest_latencies = [], [], []
        with multiprocessing.get_context("spawn").Pool(CLIENTS) as pool:
            _round(pool, _rest_client, port, 5)  # warm both sides up
            _round(pool, _pg_client, settings, 5)
            for _ in range(args.rounds):
                rate, latencies = _round(pool, _rest_client, port, args.requests)
                rest_rates.append(rate)
                rest_latencies += latencies
                pg_rates.append(_round(pool, _pg_client, settings, args.requests)[0])
        rest, pg = statistics.median(rest_rates), statistics.median(pg_rates)
        p95 = statistics.quantiles(rest_latencies, n=20)[-1] * 1000
        print(f"REST preview server: {rest:,.0f} rows/s (median of {args.rounds} rounds), p95 {p95:.1f} ms")
        print(f"psycopg2, one connection per client: {pg:,.0f} rows/s")
        print(f"ratio {rest / pg:.3f} (target at least 0.1; p95 target under 50 ms)")
        sidecar.call("servers.stop", {"generation_id": gen["generation_id"]})
    finally:
        sidecar.close()
        sc.drop_database(database)


if __name__ == "__main__":
    main()
