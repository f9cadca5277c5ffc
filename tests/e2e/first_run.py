#!/usr/bin/env python3
"""A new user's first run: a fresh clone of the committed tree, a fresh HOME, and the README's run
command (scripts/run.sh) under Xvfb, until the program's sidecar has answered its handshake.

Download caches (npm, ccache) are shared with the caller so that the check stays quick; they hold
nothing that a build step could rely on. Usage: first_run.py [--repo PATH] [--workdir PATH]"""
import argparse
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading

from own_program import user_folders

HANDSHAKE = "sidecar handshake"
# The build is part of the run: allow it the time of a cold build on a loaded machine.
DEADLINE_S = 1800


def cache_env():
    env = {}
    npm = subprocess.run(["npm", "config", "get", "cache"], capture_output=True, text=True)
    if npm.returncode == 0 and npm.stdout.strip():
        env["npm_config_cache"] = npm.stdout.strip()
        env["npm_config_prefer_offline"] = "true"
    if shutil.which("ccache"):
        cc = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True)
        if cc.returncode == 0 and cc.stdout.strip():
            env["CCACHE_DIR"] = cc.stdout.strip()
    return env


def main():
    parser = argparse.ArgumentParser()
    here = pathlib.Path(__file__).resolve().parent
    parser.add_argument("--repo", default=str(here.parent.parent))
    # A fixed folder keeps the compiler cache's keys stable from one run to the next.
    parser.add_argument("--workdir", default=None)
    opts = parser.parse_args()
    repo = pathlib.Path(opts.repo).resolve()
    work = pathlib.Path(opts.workdir or repo / "build" / "first-run").resolve()

    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    clone = work / "clone"
    subprocess.run(["git", "clone", "--quiet", str(repo), str(clone)], check=True)

    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "CORVANE_"))}
    env.update(cache_env())
    user_folders(work, env)
    env["CORVANE_LOG"] = "info"
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    # As in scripts/e2e.sh: no GPU painting thread on Mesa's software GL.
    env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1"

    log_path = work / "run.log"
    log = open(log_path, "w")
    proc = subprocess.Popen(
        ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "bash", "scripts/run.sh"],
        cwd=clone,
        env=env,
        stdout=log,
        stderr=subprocess.PIPE,
        text=True,
        errors="replace",
        start_new_session=True,
    )
    found = threading.Event()

    def read():
        for line in proc.stderr:
            log.write(line)
            log.flush()
            if HANDSHAKE in line:
                found.set()
        found.set()  # the program ended: stop waiting

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    found.wait(DEADLINE_S)
    ok = proc.poll() is None and HANDSHAKE in log_path.read_text(errors="replace")
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    reader.join(30)
    log.close()
    if not ok:
        print(f"FAIL first run: no sidecar handshake ({log_path})")
        sys.stdout.write(log_path.read_text(errors="replace")[-6000:])
        return 1
    print("PASS first run: the fresh clone's run command started a program whose sidecar answered")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
