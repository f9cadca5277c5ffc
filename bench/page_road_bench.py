#!/usr/bin/env python3
"""The page's road to the sidecar in the real program, measured from the page. Run inside a display:
  xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/page_road_bench.py \
      --binary build/src/shell/gtk/corvane_pelmora [--rounds 3] [--calls 20000] [--rate 20000]

(a) Requests: 64 concurrent invoke("ping") from the page (the program's ping sends "echo" to the
    real stand-in), round by round beside two baselines:
    - the raw pipe: 64 "echo" requests kept in flight straight to a stand-in of this script's own,
      what the child costs without the program;
    - invoke("proxy_port") from the page: the same road through the web view, the shell and a
      command task, but no sidecar: what the page's road costs by itself.
    Target: >= 5,000 pings/s.
(b) A stream: the stand-in's stream_test at a chosen rate and count, opened with stream_open and
    its items counted as they arrive in the page: delivered, dropped (and the gaps they leave), out
    of order, rate; and the program's own back-pressure warnings. Target: 0 dropped at 20,000
    items/s.
"""
import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import time
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from own_program import fresh_user  # noqa: E402
from webdriver import Driver  # noqa: E402

CALLERS = 64

CONCURRENT = """
const [cmd, args, total, width, done] = arguments;
const invoke = window.__CORVANE__.invoke;
let started = 0, failed = 0, firstError = null;
async function caller() {
  while (started < total) {
    started++;
    try { await invoke(cmd, args); } catch (e) { failed++; if (firstError === null) firstError = String(e); }
  }
}
const t0 = performance.now();
Promise.all(Array.from({ length: width }, caller)).then(
  () => done({ ms: performance.now() - t0, failed, firstError }));
"""

STREAM = """
const [count, rate, done] = arguments;
const c = window.__CORVANE__;
let got = 0, gaps = 0, disorder = 0, errors = 0, next = 0, first = null, last = null, t0 = 0;
(async () => {
  const id = await c.invoke('stream_open', { cmd: 'stream_test', payload: { count, rate } });
  t0 = performance.now();
  // Items first: events that came before the page listened are handed over in order.
  await c.listen('sub:' + id, (p) => {
    const now = performance.now();
    if (first === null) first = now;
    last = now;
    if (!p || typeof p.index !== 'number') { errors++; return; }
    got++;
    if (p.index < next) disorder++;
    else if (p.index > next) gaps++;
    next = p.index + 1;
  });
  await c.listen('sub:' + id + ':end', () => done({
    got, gaps, disorder, errors, spanMs: first === null ? 0 : last - first, endMs: performance.now() - t0 }));
})().catch((e) => done({ error: String(e) }));
"""


def fresh_env():
    """(work folder, environment of a fresh user for the program)."""
    work, env = fresh_user(types.SimpleNamespace(workdir=None, env=os.environ), "corvane-bench-")
    env["CORVANE_AUTOMATION"] = "1"
    env["CORVANE_LOG"] = "warn"  # the back-pressure warnings go to the driver's log
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    return work, env


class RawPipe:
    """A stand-in of the bench's own on plain pipes, started as the program starts its sidecar."""

    def __init__(self):
        resources = ROOT / "build-resources"
        env = dict(
            os.environ, PYTHONUNBUFFERED="1", PYTHONIOENCODING="utf-8", PYTHONPATH=str(resources), PYTHONSAFEPATH="1"
        )
        self.proc = subprocess.Popen(
            [str(resources / "python" / "bin" / "python3"), "-u", "-m", "sidecar"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
            bufsize=0,
        )
        self.out = self.proc.stdout
        self.buf = b""
        if b'"sidecar-ready"' not in self._line():
            raise RuntimeError("the stand-in did not announce itself")
        self.seq = 0

    def _line(self):
        while b"\n" not in self.buf:
            chunk = self.out.read(1 << 16)
            if not chunk:
                raise RuntimeError("the stand-in closed its output")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def _requests(self, n):
        out = []
        for _ in range(n):
            self.seq += 1
            out.append(b'{"id":"req-%d","kind":"request","cmd":"echo","payload":{"message":""}}\n' % self.seq)
        self.proc.stdin.write(b"".join(out))

    def round(self, total, width):
        """Seconds for `total` echo requests with `width` in flight; each answer lets one more go."""
        start = time.perf_counter()
        sent = min(width, total)
        self._requests(sent)
        answered = 0
        while answered < total:
            while b"\n" not in self.buf:
                chunk = self.out.read(1 << 16)
                if not chunk:
                    raise RuntimeError("the stand-in closed its output")
                self.buf += chunk
            lines = self.buf.count(b"\n")
            self.buf = self.buf[self.buf.rfind(b"\n") + 1 :]
            answered += lines
            more = min(lines, total - sent)
            if more > 0:
                self._requests(more)
                sent += more
        return time.perf_counter() - start

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait_sidecar(session):
    for _ in range(600):
        r = session.execute_async(
            "const d = arguments[0]; window.__CORVANE__.invoke('ping', {}).then(" "() => d(true), () => d(false));"
        )
        if r:
            return
        time.sleep(0.05)
    raise RuntimeError("the program's sidecar never answered a ping")


def backpressure_warnings(log_path):
    return len(re.findall(rb"subscription backpressure", log_path.read_bytes()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/src/shell/gtk/corvane_pelmora"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=20000, help="calls per round of each kind")
    parser.add_argument("--rate", type=float, default=20000, help="the stream's items per second")
    parser.add_argument("--count", type=int, default=100000, help="the stream's items")
    parser.add_argument("--streams", type=int, default=2, help="streams, one after the other")
    opts = parser.parse_args()

    work, env = fresh_env()
    log_path = work / "driver.log"
    driver = Driver(log_path, env)
    pipe = RawPipe()
    try:
        session = driver.session(str(pathlib.Path(opts.binary).resolve()))
        session.set_script_timeout(600000)
        session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")
        wait_sidecar(session)

        def page(cmd):
            r = session.execute_async(CONCURRENT, cmd, {}, opts.calls, CALLERS)
            if r["failed"]:
                raise RuntimeError(f"{cmd}: {r['failed']} calls failed, first: {r['firstError']}")
            return opts.calls / (r["ms"] / 1000)

        # A short warm-up of each road, then the rounds interleaved.
        pipe.round(2000, CALLERS)
        session.execute_async(CONCURRENT, "ping", {}, 2000, CALLERS)
        rates = {"pipe": [], "proxy_port": [], "ping": []}
        for _ in range(opts.rounds):
            rates["pipe"].append(opts.calls / pipe.round(opts.calls, CALLERS))
            rates["proxy_port"].append(page("proxy_port"))
            rates["ping"].append(page("ping"))
        med = {k: statistics.median(v) for k, v in rates.items()}
        print(f"requests, {CALLERS} callers, {opts.calls} calls a round, {opts.rounds} rounds (median, min-max per s):")
        for name, label in (
            ("pipe", "raw pipe to the stand-in, echo"),
            ("proxy_port", 'page invoke("proxy_port"), no sidecar'),
            ("ping", 'page invoke("ping"), the stand-in'),
        ):
            v = rates[name]
            print(f"  {label:40} {med[name]:9,.0f}  ({min(v):,.0f}-{max(v):,.0f})")
        print(
            f"  ping from the page / raw pipe: {med['ping'] / med['pipe']:.3f} "
            f"(the pipe {med['pipe'] / med['ping']:.1f}x faster); "
            f"ping / proxy_port: {med['ping'] / med['proxy_port']:.3f}"
        )

        print(
            f"stream: stream_test, {opts.count:,} items at {opts.rate:,.0f} items/s "
            f"({opts.count / opts.rate:.1f} s on the stand-in's clock), counted in the page:"
        )
        for n in range(opts.streams):
            before = backpressure_warnings(log_path)
            r = session.execute_async(STREAM, opts.count, opts.rate)
            if "error" in r:
                raise RuntimeError(f"stream: {r['error']}")
            warned = backpressure_warnings(log_path) - before
            span = r["spanMs"] / 1000
            rate = r["got"] / span if span > 0 else 0
            print(
                f"  stream {n + 1}: delivered {r['got']:,}, dropped {opts.count - r['got']:,} "
                f"(back-pressure warnings {warned}, gaps {r['gaps']}), out of order {r['disorder']}, "
                f"error items {r['errors']}; "
                f"arrival rate {rate:,.0f}/s ({rate / opts.rate:.3f} of the stream's rate), "
                f"end after {r['endMs'] / 1000:.2f} s"
            )
        session.delete()
    finally:
        pipe.close()
        driver.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
