#!/usr/bin/env python3
"""Runs the real-window cases: every `case_*` function of the test_*.py files next to this one, in
file and definition order, against one running program. A case takes the Context and raises on
failure. Usage: run.py --binary PATH [-k SUBSTRING]"""
import argparse
import base64
import importlib.util
import inspect
import os
import pathlib
import sys
import tempfile
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from own_program import program_env  # noqa: E402
from webdriver import Driver  # noqa: E402

INVOKE = """
const [cmd, args, done] = arguments;
window.__CORVANE__.invoke(cmd, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error, type: typeof error }));
"""

# The stand-in's cloud console is on loopback, so pickup links may name plain http on 127.0.0.1,
# where the cases serve their bundles; nothing needs to answer at the console's own port.
STAND_IN_ENV = {"CORVANE_VELLOC_URL": "http://127.0.0.1:9/console"}


class Context:
    """What a case gets: the session, the program's path and environment, and helpers."""

    def __init__(self, session, binary, env, workdir):
        self.session = session
        self.binary = binary
        self.env = env
        self.workdir = workdir

    def invoke(self, cmd, args=None):
        return self.session.execute_async(INVOKE, cmd, args if args is not None else {})

    def app_url(self, path="/"):
        return "corvane-app://localhost" + path

    def wait_bridge(self):
        self.session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")

    def reset(self):
        """A first start again: no stored page state, no token, the entry page."""
        self.wait_bridge()
        self.session.execute("localStorage.clear(); sessionStorage.clear();")
        self.invoke("auth_clear_token")
        self.session.navigate(self.app_url("/"))
        self.wait_bridge()

    def alive(self):
        try:
            self.session.execute("return 1;")
            return True
        except Exception:  # noqa: BLE001 - any failure means the program is gone
            return False


def load_cases(pattern):
    cases = []
    for path in sorted(HERE.glob("test_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for name, fn in inspect.getmembers(module, inspect.isfunction):
            if (
                name.startswith("case_")
                and fn.__module__ == module.__name__
                and (not pattern or pattern in f"{path.stem}.{name}")
            ):
                cases.append((inspect.getsourcelines(fn)[1], path.stem, name, fn))
    # Files in name order, cases in the order they are written.
    cases.sort(key=lambda c: (c[1], c[0]))
    return [(f"{stem}.{name}", fn) for _, stem, name, fn in cases]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("-k", default="")
    opts = parser.parse_args()
    binary = str(pathlib.Path(opts.binary).resolve())
    cases = load_cases(opts.k)
    if not cases:
        # A misspelt -k must not read as a green run.
        print(f"no case matches -k {opts.k!r}", flush=True)
        return 1

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="corvane-e2e-"))
    # A fresh user per run: the page's storage, the instance socket and caches stay in workdir.
    env = program_env(workdir, {**os.environ, **STAND_IN_ENV})

    log_path = workdir / "driver.log"
    driver = Driver(log_path, env)
    failures = 0

    def start():
        session = driver.session(binary)
        session.set_script_timeout(30000)
        ctx = Context(session, binary, env, workdir)
        ctx.wait_bridge()
        return ctx

    try:
        ctx = start()
    except Exception:  # noqa: BLE001 - the program did not come up: nothing else can run
        print(f"FAIL start-up\n{traceback.format_exc()}", flush=True)
        driver.close()
        print(f"--- driver and program output ({log_path}):")
        sys.stdout.write(log_path.read_text(errors="replace")[-20000:])
        return 1
    try:
        current_file = None
        for name, fn in cases:
            try:
                # Each file starts from a first start, whatever the files before it left behind.
                if name.split(".")[0] != current_file:
                    current_file = name.split(".")[0]
                    ctx.reset()
                fn(ctx)
                print(f"PASS {name}", flush=True)
            except Exception:  # noqa: BLE001 - every failure is reported and counted
                failures += 1
                print(f"FAIL {name}\n{traceback.format_exc()}", flush=True)
                shots = os.environ.get("CORVANE_E2E_SHOTS")
                if shots:
                    # What the window showed when the case failed.
                    try:
                        text = ctx.session.execute("return document.body.innerText;")
                        print(f"--- page text at failure:\n{text[:3000]}", flush=True)
                        pathlib.Path(shots, f"FAIL-{name}.png").write_bytes(base64.b64decode(ctx.session.screenshot()))
                    except Exception:  # noqa: BLE001 - the program may be gone
                        pass
                # Leave the next case a usable page.
                try:
                    ctx.session.navigate(ctx.app_url("/"))
                    ctx.wait_bridge()
                except Exception:  # noqa: BLE001
                    pass
            # A case may end the program (quitting is a feature): the next one gets a new one.
            if not ctx.alive():
                ctx.session.delete()
                try:
                    ctx = start()
                except Exception:  # noqa: BLE001
                    failures += 1
                    print(f"FAIL restart after {name}\n{traceback.format_exc()}", flush=True)
                    break
        ctx.session.delete()
    finally:
        driver.close()
        if failures:
            print(f"--- driver and program output ({log_path}):")
            sys.stdout.write(log_path.read_text(errors="replace")[-20000:])
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
