"""Several processes over listening sockets opened once: this one and forked copies, each with its
share of the workers, all ended together."""

import os
import signal

from .settings import PROCESSES, WORKERS, hosts


def _die_with_parent():
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def serve_in_processes(port, serve):
    """Forks PROCESSES - 1 copies (before any thread or event loop starts), prints "listening on
    <port>" and runs serve(workers) in every process."""
    workers = max(1, WORKERS // PROCESSES)
    parent = os.getpid()
    children = []
    for _ in range(PROCESSES - 1):
        pid = os.fork()
        if pid == 0:
            _die_with_parent()
            if os.getppid() != parent:  # the parent went before the request above took hold
                os._exit(0)
            signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
            serve(workers)
            os._exit(0)
        children.append(pid)

    def stop(signum, frame):
        # The port is free again only once every copy has closed it; a restart binds it at once.
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
                os.waitpid(pid, 0)
            except OSError:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"listening on {port} ({', '.join(hosts())})", flush=True)
    serve(workers)
    return 0
