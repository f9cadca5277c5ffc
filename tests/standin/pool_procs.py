"""The processes of a preview server's pool as /proc shows them: the server's process group (the
keeper's child and what it forked), each with its name, state and parent; the spare copy and the
workers go by the names the runtime gives them."""

from collections import namedtuple
from pathlib import Path

import proc_counts

Proc = namedtuple("Proc", "pid name state ppid")
SPARE, WORKER = "preview-spare", "preview-worker"


def _proc(pid):
    try:
        text = Path(f"/proc/{pid}/stat").read_text(errors="replace")
    except OSError:
        return None
    name = text[text.index("(") + 1 : text.rindex(")")]
    fields = text[text.rindex(")") + 2 :].split()  # state, ppid, pgrp, ...
    return Proc(pid, name, fields[0], int(fields[1])), int(fields[2])


def group(keeper):
    """Every process of the server's group, zombies included."""
    (server,) = proc_counts.children(keeper)
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            seen = _proc(int(entry.name))
            if seen is not None and seen[1] == server:
                found.append(seen[0])
    return found


def server(keeper):
    (pid,) = proc_counts.children(keeper)
    return pid


def named(keeper, name):
    """The live processes of the group named `name`."""
    return [p for p in group(keeper) if p.name == name and p.state != "Z"]


def zombies(keeper):
    return [p for p in group(keeper) if p.state == "Z"]


def running(pids):
    """Those of `pids` still running (a zombie has ended)."""
    out = []
    for pid in pids:
        seen = _proc(pid)
        if seen is not None and seen[0].state != "Z":
            out.append(pid)
    return out
