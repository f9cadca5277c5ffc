#!/usr/bin/env python3
"""Normal SOAP callers of a preview server while hostile bodies keep arriving: one caller makes
Get calls one after another, first on a quiet server (the baseline of the same run), then while
16 clients post, again and again, a 1 MiB envelope whose one element carries 95,000 attributes.
Another phase posts envelopes of the same size that cost nothing to parse (a comment), so the
cost of the shape stands apart from the cost of moving the bytes, and a last one envelopes within
every limit that hold as many attributes as a MiB takes (470 elements of 250). Printed: the calls per second and
slowest call of each phase, each against the quiet one, the time one hostile body takes to be
answered, and the machine's load. One server process by default (the
worst case: every body lands on it). Needs the scratch PostgreSQL of scripts/pg.sh:
  source scripts/pg.sh; pg_start; /usr/bin/python3 bench/soap_hostile_bench.py [--calls 300]; pg_stop
Target: hostile bodies cost normal callers no more than plain ones of their size (ratio >= 0.8)."""

import argparse
import http.client
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "standin"))
import hostile  # noqa: E402
import sidecar_client as sc  # noqa: E402

BUNDLE = "soapbench"
HOSTILE_CLIENTS = 16


def _envelope(inner, attributes=""):
    return (
        '<?xml version="1.0"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
        f'xmlns:t="urn:corvane:{BUNDLE}"><soap:Body><t:GetSeriesRequest{attributes}>{inner}'
        "</t:GetSeriesRequest></soap:Body></soap:Envelope>"
    ).encode()


def _calls(port, count):
    """(calls per second, the slowest call in seconds) of `count` Get calls on one kept connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    slowest, start = 0.0, time.perf_counter()
    try:
        for i in range(count):
            began = time.perf_counter()
            conn.request("POST", "/soap", _envelope(f"<t:id>{1 + i % 100}</t:id>"), {"content-type": "text/xml"})
            answer = conn.getresponse()
            body = answer.read()
            if answer.status != 200 or b"label>item" not in body:
                raise SystemExit(f"a normal call was not answered: {answer.status} {body[:200]!r}")
            slowest = max(slowest, time.perf_counter() - began)
    finally:
        conn.close()
    return count / (time.perf_counter() - start), slowest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=300)
    parser.add_argument("--processes", default="1")
    args = parser.parse_args()
    if sc.pg_settings() is None:
        sys.exit("start the scratch PostgreSQL first: source scripts/pg.sh; pg_start")
    database = f"bench_{os.getpid()}"
    sc.create_database(database)
    settings = dict(sc.pg_settings(), database=database)
    hostile_body = _envelope("<t:id>1</t:id>", "".join(f' a{i}="1"' for i in range(95_000)))
    # As many bytes of a shape that costs nothing to read: what moving the bodies alone costs.
    plain_body = _envelope(f"<!--{'x' * (len(hostile_body) - 200)}--><t:id>1</t:id>")
    # Within every limit yet as many attributes as fit a MiB: what still costs a parse.
    within = "".join("<t:x" + "".join(f' a{i}="1"' for i in range(250)) + "/>" for _ in range(470))
    within_body = _envelope(within + "<t:id>1</t:id>")
    sidecar = sc.Sidecar({"CORVANE_PREVIEW_PROCESSES": args.processes})
    try:
        sidecar.call("db.connect", {"database_type": "postgres", "connection_params": settings})
        gen = sidecar.call(
            "gen.generate",
            {"api_type": "soap", "table_names": ["series"], "schemas": ["standin"], "bundle_name": BUNDLE},
        )
        port = sidecar.call(
            "servers.start",
            {
                "table_name": "api",
                "api_type": "soap",
                "generation_id": gen["generation_id"],
                "db_config": settings,
                "display_name": None,
            },
        )["port"]
        _calls(port, 20)  # warm up
        began = time.perf_counter()
        status, _, _ = sc.http(port, "POST", "/soap", hostile_body, {"content-type": "text/xml"})
        one = time.perf_counter() - began
        load_before = os.getloadavg()[0]
        quiet, quiet_slowest = _calls(port, args.calls)
        phases = [("quiet (baseline)", quiet, quiet_slowest)]
        for name, body in [
            (f"{HOSTILE_CLIENTS} posting 1 MiB of comment", plain_body),
            (f"{HOSTILE_CLIENTS} hostile posters", hostile_body),
            (f"{HOSTILE_CLIENTS} posting 470 x 250 attributes", within_body),
        ]:
            with hostile.crowd(port, hostile.repeated(hostile.post(b"/soap", b"text/xml", body)), HOSTILE_CLIENTS):
                phases.append((name, *_calls(port, args.calls)))
        print(f"load average {load_before:.1f} -> {os.getloadavg()[0]:.1f}, {args.processes} server process(es)")
        print(f"one hostile body ({len(hostile_body):,} bytes, 95,000 attributes): {one * 1000:.0f} ms, HTTP {status}")
        print(f"{'phase':32} {'calls/s':>9} {'slowest ms':>11} {'of quiet':>9}")
        for name, rate, slowest in phases:
            print(f"{name:32} {rate:>9,.0f} {slowest * 1000:>11.1f} {rate / quiet:>9.3f}")
        print(f"hostile / plain bodies of the same size: {phases[2][1] / phases[1][1]:.2f} (target >= 0.8)")
        sidecar.call("servers.stop", {"generation_id": gen["generation_id"]})
    finally:
        sidecar.close()
        sc.drop_database(database)


if __name__ == "__main__":
    main()
