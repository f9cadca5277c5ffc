"""The one road every style's server starts by: the database reached and what the engine needs of
the endpoints' columns learnt, what the workers share loaded, the spare copy forked before any
thread or event loop starts, and the serving process's part run over the one pool of workers
(processes/), sized by one rule.

The HTTP styles and the MCP tool server hand whole connections to the pool's processes
(serve_connections); gRPC hands each request over (processes.Dispatcher)."""

import os
import signal
import socket
from typing import Callable, Sequence

from .db import check_database
from .processes import Acceptor, Pool, Spare, Worker
from .settings import PROCESSES, flush_log


def run(
    serve: Callable[[Pool], int],
    serve_worker: Callable[[socket.socket], object] | None = None,
    kind: int = socket.SOCK_SEQPACKET,
    prepare: Callable[[], Sequence[socket.socket] | None] | None = None,
) -> int:
    """serve(pool) in this process, with the pool its workers come from; serve_worker(channel) in
    each worker (a socket of `kind` to this process), None for a server of the one client that
    started it, which has no workers. prepare() runs once the database answered and before the
    fork, so that what it loads is shared; the listening sockets it gives are closed in the
    spare copy."""
    check_database()
    listening = (prepare() if prepare is not None else None) or ()
    spare = Spare(serve_worker, listening, kind) if PROCESSES > 1 and serve_worker is not None else None
    return serve(Pool(spare))


def _exit_now(*_):
    try:
        flush_log()  # the access lines of the last requests
    except (OSError, RuntimeError):  # a write the signal came in the middle of
        pass
    os._exit(0)


def serve_connections(
    listen: Callable[[], tuple[Sequence[socket.socket], str]], serve_role: Callable[[Acceptor | Worker], object]
) -> int:
    """Accepts on the sockets listen() gives (sockets, where: what "listening on" names), once the
    database answered, and hands each connection to the process holding fewest: serve_role(role)
    runs in every process, role an Acceptor here and a Worker in the others; the role's closed()
    is to be called once for every connection its process served, when it ends. Prints
    "listening on <where>" once ready."""
    listening: list[socket.socket] = []
    where: list[str] = []

    def prepare():
        sockets, named = listen()
        listening.extend(sockets)
        where.append(named)
        return listening

    def serve_worker(channel):
        signal.signal(signal.SIGTERM, _exit_now)
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        serve_role(Worker(channel))

    def serve(pool):
        acceptor = Acceptor(listening, pool)

        def stop(signum, frame):
            # The port is free again once this process ends; the workers go with it.
            pool.stop()
            _exit_now()

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        print(f"listening on {where[0]}", flush=True)
        serve_role(acceptor)
        return 0

    return run(serve, serve_worker, prepare=prepare)
