"""Runs one preview server for the sidecar: python keeper.py PROGRAM_PID ARGV...

The keeper lives apart from the sidecar (a session of its own), so a sidecar that dies or is
restarted leaves its servers running for the next one to take over; it ends its server when the
program that started the sidecar ends, or when it is asked to (SIGTERM), and exits with the
server's exit code. Standard library only: it runs isolated from the sidecar's module path.
"""

import os
import select
import signal
import subprocess
import sys

WAIT_S = 5


def _program_gone(pid):
    """A file descriptor that becomes readable when `pid` ends (None: it has already ended)."""
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def _signal_group(child, sig):
    try:
        os.killpg(child.pid, sig)
    except ProcessLookupError:
        pass


def _end(child):
    """The server and every process it forked (its own process group): asked, then made to."""
    _signal_group(child, signal.SIGTERM)
    try:
        child.wait(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        _signal_group(child, signal.SIGKILL)
        child.wait()


def main(argv):
    program, command = int(argv[0]), argv[1:]
    # Before the server starts: a request to end that came first still ends it.
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    # A signal writes a byte here, which ends the wait below.
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wake_w)
    child = subprocess.Popen(command, process_group=0)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # after: the server keeps its own
    watch = select.poll()
    watch.register(wake_r, select.POLLIN)
    program_fd = _program_gone(program)
    child_fd = os.pidfd_open(child.pid)
    watch.register(child_fd, select.POLLIN)
    if program_fd is not None:
        watch.register(program_fd, select.POLLIN)
    while child.poll() is None:
        ready = {fd for fd, _ in watch.poll()} if not stop else set()
        if wake_r in ready:
            os.read(wake_r, 64)
        if stop or program_fd is None or program_fd in ready:
            _end(child)
            break
    code = child.wait()
    _signal_group(child, signal.SIGKILL)  # workers that outlived it
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
