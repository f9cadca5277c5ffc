"""The reaper of everything a server forks, its own children and what they fork."""

import asyncio
import os
import signal
from typing import Callable, Optional

from .system import PR_SET_CHILD_SUBREAPER, prctl


def reap() -> None:
    """Reaps every child of this process that has ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class Reaper:
    """Makes this process the reaper of what its children fork (PR_SET_CHILD_SUBREAPER), so a
    worker whose spare copy has gone ends as this process's child, and reaps each process it is
    told of once it ends (watched through a pidfd, on `loop`)."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.watched: dict[int, tuple[int, Optional[Callable[[], None]]]] = {}  # pid -> (pidfd, ended)
        prctl(PR_SET_CHILD_SUBREAPER, 1)
        reap()

    def watch(self, pid: int, ended: Optional[Callable[[], None]] = None) -> None:
        """Reaps `pid` once it ends, then calls ended()."""
        try:
            fd = os.pidfd_open(pid)
        except OSError:  # already gone
            reap()
            if ended is not None:
                self.loop.call_soon(ended)
            return
        self.watched[pid] = fd, ended
        self.loop.add_reader(fd, self._ended, pid)

    def kill(self, pid: int, signum: int) -> None:
        """Signals `pid` while it is watched: never another process that took its number later."""
        watched = self.watched.get(pid)
        if watched is not None:
            try:
                signal.pidfd_send_signal(watched[0], signum)
            except OSError:
                pass

    def _ended(self, pid):
        fd, ended = self.watched.pop(pid)
        self.loop.remove_reader(fd)
        os.close(fd)
        # Also what was forked but never named (a worker its spare copy forked as it died).
        reap()
        if ended is not None:
            ended()
