"""Processes that follow the work: one pool of worker processes for every style.

A server starts as one serving process and a spare copy of it made before any thread or event loop
starts, so forking the copy is safe and cheap and what it forks shares its memory. Worker processes
are forked from the copy as the work needs them, up to a bound, each reached through a socket pair
of its own (its channel). A worker with nothing to do for SHRINK_S ends, except the kept ones
(MIN_PROCESSES), which the pool makes at start and again when one ends.

Two roles share the pool. The HTTP styles hand each accepted connection to the process holding
fewest (Acceptor in the serving process, Worker in the others), so the least loaded process always
gets the next one and no listening queue is lost when a process ends. gRPC gives each request to a
worker that has room for it and reads back the answer's bytes (Dispatcher; the frames are the
server's own).

What ends is reaped and replaced, and a worker stopped (SIGSTOP) while it holds work is ended, so
that its callers learn of it at once instead of waiting for as long as it stays stopped. The
serving process is the subreaper of all it forks, so a worker that outlives its spare copy is
reaped there too. A spare copy that ends is made again by running the server's program anew in
spare mode; until it is ready no worker starts and the serving process answers with the workers it
has, or alone.
"""

from .dispatch import Dispatcher
from .handoff import Acceptor, Worker
from .pool import Pool
from .spare import Spare

__all__ = ["Acceptor", "Dispatcher", "Pool", "Spare", "Worker"]
