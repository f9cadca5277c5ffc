"""The spare copy of a server: made before any thread or event loop starts, it forks the workers,
and one that ends is made again by running the server's program anew in spare mode."""

import asyncio
import gc
import os
import signal
import socket
import sys
import traceback
from typing import Callable, Optional, Sequence

from ..settings import SPARE_ENV, SPARE_INHERITED, log
from .reaper import Reaper
from .system import PR_SET_NAME, die_with_parent, pair, prctl

_FORK_S = 5  # a fork takes milliseconds; a spare copy that does not answer in seconds is given up
_ANEW_MAX_S = 30  # the longest pause between spare copies that keep ending
_READY = b"r"
# Their names in ps and /proc/PID/comm; the serving process keeps the program's own.
SPARE_NAME, WORKER_NAME = b"preview-spare", b"preview-worker"


def _spare(control, serve_worker, kind, parent, anew):
    """Forks a worker for each request on `control` and sends back its pid and channel."""
    prctl(PR_SET_NAME, SPARE_NAME)
    die_with_parent()
    if os.getppid() != parent:  # the serving process went before the request above took hold
        os._exit(0)
    signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the serving process ends the copy itself
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # workers are reaped by the kernel
    if anew:
        gc.freeze()  # as the first copy was made: what is loaded stays shared with the workers
        try:
            control.send(_READY)
        except OSError:
            os._exit(0)
    while True:
        try:
            asked = control.recv(16)
        except OSError:
            asked = b""
        if not asked:
            os._exit(0)
        ours, theirs = pair(kind)
        pid = os.fork()
        if pid == 0:
            control.close()
            ours.close()
            prctl(PR_SET_NAME, WORKER_NAME)
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            try:
                serve_worker(theirs)
            except BaseException:  # noqa: BLE001 - the worker ends either way; the log says why
                traceback.print_exc()
                os._exit(1)
            os._exit(0)
        theirs.close()
        try:
            socket.send_fds(control, [str(pid).encode()], [ours.fileno()])
        except OSError:
            os._exit(0)
        ours.close()


class Spare:
    """The spare copy that forks the workers, made now; serve_worker(channel) runs in each worker.

    In a copy started anew (its program run again with SPARE_ENV set), making the Spare turns the
    process into the copy and never returns, so a server makes it before it listens or starts any
    thread, and `listening` sockets it holds by then are closed there."""

    def __init__(
        self,
        serve_worker: Callable[[socket.socket], object],
        listening: Sequence[socket.socket] = (),
        kind: int = socket.SOCK_SEQPACKET,
    ) -> None:
        if SPARE_INHERITED:
            fd, parent = map(int, SPARE_INHERITED.split(":"))
            for s in listening:
                s.close()
            _spare(socket.socket(fileno=fd), serve_worker, kind, parent, anew=True)
        control, theirs = pair()
        # What is loaded now stays shared: the collector would otherwise touch, and so copy, it.
        gc.freeze()
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            control.close()
            for s in listening:
                s.close()
            _spare(theirs, serve_worker, kind, parent, anew=False)
        theirs.close()
        self.pid, self.ready = pid, True
        self.control: Optional[socket.socket] = control
        control.settimeout(_FORK_S)
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self.reaper: Optional[Reaper] = None
        self.on_ready: Optional[Callable[[], None]] = None
        self.timer: Optional[asyncio.TimerHandle] = None
        self.stopped = False
        self.pause = 0.0  # before the next copy is started anew; grows while copies keep ending
        self.started: Optional[float] = None  # when the last copy was started anew

    def watch(self, loop: asyncio.AbstractEventLoop, reaper: Reaper, on_ready: Callable[[], None]) -> None:
        """Watches the copy from `loop`: one that ends is reaped and made again; on_ready() runs
        once a copy made anew can fork."""
        self.loop, self.reaper, self.on_ready = loop, reaper, on_ready
        if self.control is not None:
            self._watch()

    def _watch(self):
        pid, loop, reaper, control = self.pid, self.loop, self.reaper, self.control
        if loop is None or reaper is None or control is None:
            return
        loop.add_reader(control.fileno(), self._readable)
        reaper.watch(pid, lambda: self._ended() if pid == self.pid else None)

    def fork(self) -> Optional[tuple[int, socket.socket]]:
        """(pid, channel) of a new worker, or None when no copy can fork one now."""
        control = self.control
        if not self.ready or self.stopped or control is None:
            return None
        try:
            control.send(b"+")
            message, fds, _, _ = socket.recv_fds(control, 16, 1)
        except OSError:
            fds = None
        if not fds:
            self._ended()
            return None
        return int(message), socket.socket(fileno=fds[0])

    def _readable(self):
        if self.control is None:
            return
        try:
            data = self.control.recv(16, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data == _READY:
            self.ready = True
            log(f"spare copy {self.pid} ready")
            if self.on_ready is not None:
                self.on_ready()
        elif not data:
            self._ended()

    def _ended(self):
        """The copy is gone (or stuck): it is let go and another one started, later each time
        copies keep ending at once."""
        control, loop = self.control, self.loop
        if control is None:
            return
        if loop is not None:
            loop.remove_reader(control.fileno())
        control.close()
        self.control, self.ready = None, False
        if self.reaper is not None:
            self.reaper.kill(self.pid, signal.SIGKILL)  # a stuck one; one that ended is reaped all the same
        if self.stopped or loop is None:
            return
        now = loop.time()
        if self.started is None or now - self.started >= 2 * _ANEW_MAX_S:
            self.pause = 0.0
        else:
            self.pause = min(_ANEW_MAX_S, max(1.0, 2 * self.pause))
        log(f"spare copy {self.pid} ended; another starts in {self.pause:g} s")
        self.timer = loop.call_later(self.pause, self._anew)

    def _anew(self):
        self.timer = None
        loop = self.loop
        if self.stopped or loop is None:
            return
        ours, theirs = pair()
        env = dict(os.environ)
        env[SPARE_ENV] = f"{theirs.fileno()}:{os.getpid()}"
        # It listens nowhere: a server that binds before it makes the copy takes a free port there.
        env["PORT"] = "0"
        os.set_inheritable(theirs.fileno(), True)
        self.started = loop.time()
        try:
            self.pid = os.posix_spawn(sys.executable, [sys.executable, *sys.orig_argv[1:]], env)
        except OSError as err:
            ours.close()
            log(f"cannot start a spare copy: {err}")
            self.pause = min(_ANEW_MAX_S, max(1.0, 2 * self.pause))
            self.timer = loop.call_later(self.pause, self._anew)
            return
        finally:
            theirs.close()
        ours.settimeout(_FORK_S)
        self.control = ours
        self._watch()

    def stop(self) -> None:
        self.stopped = True
        if self.timer is not None:
            self.timer.cancel()
