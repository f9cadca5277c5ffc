#!/usr/bin/env python3
"""The first servers.list of a sidecar started on a full servers.json (1 MiB of entries of
servers that are gone, as a damaged or hostile file leaves it) against one started on an empty
list, side by side, round by round:
  /usr/bin/python3 bench/servers_list_bench.py [--rounds 5]
Each side's time runs from the sidecar's "sidecar-ready" to the answer of its first servers.list
(which waits for the take-over of the file). Target: under 1 s, and an answer of bounded size."""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "standin"))
from sidecar_client import Sidecar, full_state_file  # noqa: E402


def first_list(full):
    """(seconds from ready to the first servers.list answer, the answer's size, entries)."""
    data = Path(tempfile.mkdtemp(prefix="corvane-list-bench-"))
    if full:
        entries = len(full_state_file(data))
    else:
        entries = 0
        (data / "servers.json").write_text('{"servers": []}')
    sc = Sidecar(data=data)
    try:
        start = time.monotonic()
        answer = sc.call("servers.list", {})
        return time.monotonic() - start, len(json.dumps(answer)), entries
    finally:
        sc.close()
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} processors")
    times, sizes = {"empty": [], "full": []}, {}
    for _ in range(args.rounds):
        for side in times:
            seconds, size, entries = first_list(side == "full")
            times[side].append(seconds)
            sizes[side] = (size, entries)
    for side, found in times.items():
        size, entries = sizes[side]
        print(
            f"{side:>5} ({entries} entries): median {statistics.median(found):.3f} s, min {min(found):.3f},"
            f" max {max(found):.3f}, answer {size} bytes"
        )
    print(f"ratio full/empty (medians): {statistics.median(times['full']) / statistics.median(times['empty']):.1f}")


if __name__ == "__main__":
    main()
