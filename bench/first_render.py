#!/usr/bin/env python3
"""Time from navigation start to the page's first render in the real program, over several
reloads. Usage: xvfb-run -a python3 bench/first_render.py --binary PATH [--runs N]"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from own_program import program_env  # noqa: E402
from webdriver import Driver  # noqa: E402

MARK = """
const e = performance.getEntriesByName('corvane:first-render')[0];
return e ? e.startTime : null;
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=10)
    opts = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="corvane-bench-"))
    env = program_env(work, os.environ)
    driver = Driver(work / "driver.log", env)
    try:
        session = driver.session(str(pathlib.Path(opts.binary).resolve()))
        times = []
        for _ in range(opts.runs):
            session.navigate("corvane-app://localhost/")
            times.append(session.wait_for(MARK))
        session.delete()
    finally:
        driver.close()
    print(
        f"first render over {len(times)} loads: median {statistics.median(times):.1f} ms, "
        f"min {min(times):.1f} ms, max {max(times):.1f} ms"
    )


if __name__ == "__main__":
    main()
