#!/usr/bin/env python3
"""Cold start to the page's load event, and resident memory after start: the program against
WebKitGTK's MiniBrowser loading the same built page, side by side. Run inside a display, e.g.
  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- python3 bench/startup_bench.py \
      --binary build/src/shell/gtk/corvane_pelmora [--runs 5]
Both are started through WebKitWebDriver, so the driver's share of the time is the same on both
sides. Target: the program's start-up at most 1.2 times MiniBrowser's."""
import argparse
import functools
import http.server
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from own_program import program_env  # noqa: E402
from webdriver import Driver  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
LOADED = "return document.readyState === 'complete' && performance.timing.loadEventEnd > 0;"


def tree_rss_kib(root_pid):
    """Resident memory of a process and its descendants, by process name (from /proc)."""
    children = {}
    names = {}
    for d in pathlib.Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(d.name))
            names[int(d.name)] = stat.split("(", 1)[1].rsplit(")", 1)[0]
        except (OSError, ValueError, IndexError):
            pass
    total, by_name, stack = 0, {}, [root_pid]
    while stack:
        pid = stack.pop()
        stack.extend(children.get(pid, []))
        try:
            for line in (pathlib.Path("/proc") / str(pid) / "status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    kib = int(line.split()[1])
                    total += kib
                    by_name[names.get(pid, "?")] = by_name.get(names.get(pid, "?"), 0) + kib
        except OSError:
            pass
    return total, by_name


def one_run(binary, args, url, env, workdir):
    driver = Driver(workdir / "driver.log", env)
    try:
        start = time.monotonic()
        session = driver.session(binary, args)
        if url:
            session.navigate(url)
        for _ in range(2000):
            if session.execute(LOADED):
                break
            time.sleep(0.005)
        elapsed = time.monotonic() - start
        time.sleep(1.0)  # let the start-up settle before reading memory
        rss, by_name = tree_rss_kib(driver.proc.pid)
        session.delete()
        return elapsed, rss, by_name
    finally:
        driver.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/src/shell/gtk/corvane_pelmora"))
    parser.add_argument("--dist", default=str(ROOT / "frontend-dist"))
    parser.add_argument("--runs", type=int, default=5)
    opts = parser.parse_args()

    dist = pathlib.Path(opts.dist)
    if not (dist / "index.html").exists():
        print(f"{dist} has no index.html: build the page first (npm run build in web/)")
        return 2

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=str(dist))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = f"http://127.0.0.1:{server.server_address[1]}/index.html"

    results = {"corvane_pelmora": [], "MiniBrowser": []}
    for i in range(opts.runs):
        for name, binary, args, url in (
            ("corvane_pelmora", opts.binary, [], None),
            ("MiniBrowser", MINIBROWSER, ["--automation"], page),
        ):
            workdir = pathlib.Path(tempfile.mkdtemp(prefix="corvane-bench-"))
            env = program_env(workdir, os.environ)
            results[name].append(one_run(binary, args, url, env, workdir))
            t, rss, _ = results[name][-1]
            print(f"run {i + 1} {name}: {t * 1000:.0f} ms, {rss / 1024:.1f} MiB", flush=True)
    server.shutdown()

    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)) for k, v in results.items()}
    print()
    print(f"{'':18}{'start-up (median)':>20}{'resident (median)':>20}")
    for k, (t, rss) in med.items():
        print(f"{k:18}{t * 1000:>17.0f} ms{rss / 1024:>16.1f} MiB")
    ratio_t = med["corvane_pelmora"][0] / med["MiniBrowser"][0]
    ratio_m = med["corvane_pelmora"][1] / med["MiniBrowser"][1]
    print(f"{'ratio':18}{ratio_t:>19.2f}x{ratio_m:>19.2f}x   (start-up target: at most 1.20x)")
    print("resident memory by process (last run):")
    for k, v in results.items():
        print(f"  {k}: " + ", ".join(f"{n} {kib / 1024:.1f} MiB" for n, kib in sorted(v[-1][2].items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
