"""What a preview server's processes hold, read from /proc: its processes (the keeper's and the
server's process group), the TCP connections each holds on a port, CPU seconds and PSS."""

import os

_TICK = os.sysconf("SC_CLK_TCK")


def _stat(pid):
    """The fields of /proc/PID/stat after the command name, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def _pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    """Every process below `pid`, found through each of its threads' children (a process may fork
    from any thread); cheap enough to read many times a second."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children", encoding="ascii") as f:
                    below = [int(p) for p in f.read().split()]
            except OSError:
                continue
            found += below
            todo += below
    return found


def server_processes(keeper):
    """The keeper and every process of its server's process group (the server and what it forked)."""
    found = [keeper]
    for group in children(keeper):
        for pid in _pids():
            fields = _stat(pid)
            # fields: state, ppid, pgrp, ...; a zombie holds nothing.
            if fields is not None and int(fields[2]) == group and fields[0] != "Z":
                found.append(pid)
    return sorted(set(found))


def serving_processes(keeper):
    """The server's processes without the keeper."""
    return [p for p in server_processes(keeper) if p != keeper]


def _socket_inodes(pid):
    inodes = set()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for name in names:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return inodes


def _established(port):
    """Inodes of the established TCP sockets whose local port is `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            parts = line.split()
            if int(parts[1].rsplit(":", 1)[1], 16) == port and parts[3] == "01":
                inodes.add(int(parts[9]))
    return inodes


def connections_by_process(pids, port):
    """{pid: established connections it holds on `port`} for the pids that hold any."""
    established = _established(port)
    counts = {}
    for pid in pids:
        n = len(_socket_inodes(pid) & established)
        if n:
            counts[pid] = n
    return counts


def cpu_seconds(pids):
    """User and system CPU seconds the processes have used so far."""
    total = 0
    for pid in pids:
        fields = _stat(pid)
        if fields is not None:
            total += int(fields[11]) + int(fields[12])
    return total / _TICK


def process_cpu_seconds(pid):
    """User and system CPU seconds one process has used so far, or None when it is gone."""
    fields = _stat(pid)
    return None if fields is None else (int(fields[11]) + int(fields[12])) / _TICK


def reaped_cpu_seconds(pid):
    """CPU seconds of the children the process has reaped (a backend that has ended counts here)."""
    fields = _stat(pid)
    return 0.0 if fields is None else (int(fields[13]) + int(fields[14])) / _TICK


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
