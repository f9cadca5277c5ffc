#!/usr/bin/env python3
"""The README's first screen runs as written: every command of its "Start here" section (the code
spans that begin with a command), in the README's order, from the top of the tree, must end with 0.
The run command and the test command are left to the test command's own stages ("first run", and
this one is one of its stages); the sample databases run in a scratch folder of their own and are
stopped at the end. The bundle command must leave a bundle in the folder it names.

Needs the build of scripts/run.sh (the C++ and real-window commands use it).
    /usr/bin/python3 tests/readme_test.py
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# A code span is a command when it starts with one of these.
COMMAND = re.compile(r"^(bash|cd|cmake|/usr/bin/python3|python3|npx|npm) ")
# Run by stages of their own.
LONG = {"bash scripts/run.sh", "bash scripts/test.sh"}
# One command at most this long; a hung one is ended with everything it started.
DEADLINE_S = 1500


def start_here(readme):
    section = re.search(r"^## Start here\n(.*?)^## ", readme, re.S | re.M)
    if not section:
        raise SystemExit('README.md has no "Start here" section')
    return section.group(1)


def commands(text):
    """The section's commands in order: indented code lines and code spans of the text."""
    found = []
    for line in text.splitlines():
        if line.startswith("    ") and line.strip():
            found.append(line.strip())
            continue
        found += [span for span in re.findall(r"`([^`]+)`", line) if COMMAND.match(span)]
    return [c for c in found if c not in LONG]


def run(command, env):
    proc = subprocess.Popen(["bash", "-c", command], cwd=ROOT, env=env, start_new_session=True)
    try:
        return proc.wait(DEADLINE_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return f"did not end within {DEADLINE_S} s"


def main():
    listed = commands(start_here((ROOT / "README.md").read_text(encoding="utf-8")))
    if not any("scripts/bundle.sh" in c for c in listed):
        print("FAIL README: the first screen does not say how to make a bundle (scripts/bundle.sh)")
        return 1
    scratch = Path(tempfile.mkdtemp(prefix="corvane-readme-"))
    # The sample databases' own folder (sample-db.sh opens it to their system users).
    env = dict(os.environ, CORVANE_SAMPLE_DB_DIR=str(scratch))
    failed = []
    try:
        for command in listed:
            bundle = re.match(r"bash scripts/bundle\.sh (\S+) (\S+)$", command)
            folder = ROOT / "build" / f"bundle-{bundle.group(1)}-{bundle.group(2)}" if bundle else None
            print(f"== {command}", flush=True)
            rc = run(command, env)
            if rc != 0:
                failed.append(f"{command}: {rc if isinstance(rc, str) else f'exit {rc}'}")
            elif folder and not (folder / "manifest.json").is_file():
                failed.append(f"{command}: no bundle in {folder.relative_to(ROOT)}")
    finally:
        subprocess.run(["bash", "scripts/sample-db.sh", "stop"], cwd=ROOT, env=env, capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failed:
        print(f"FAIL README command {f}")
    if failed:
        return 1
    print(f"PASS README: {len(listed)} commands of the first screen ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
