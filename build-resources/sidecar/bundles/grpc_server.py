"""Preview server of a generated gRPC bundle (grpcio's asyncio server, grpc_tools, protobuf; the
runtime's database API).

The bundle's .proto is compiled at start; the service's methods are grpc_handlers', server
reflection lists and describes all of it. Callers send their token as "authorization" metadata.
Settings as the preview_runtime package describes them. Prints "listening on <port>" once ready.

One process speaks gRPC (grpc.aio: a held stream or a slow peer costs a coroutine, never a
thread); it reads rows and writes the answers' bytes (grpc_wire) on its own loop while few calls
come, and beyond that worker processes of the runtime's one pool (processes) do, started as calls
arrive, as many as every style's server runs (CORVANE_PREVIEW_PROCESSES in all), so answers are
not bound to one core, also when every client shares one connection. Each worker has a socket of
its own (grpc_channel) and its own database connections, and takes one request, a second once
every worker is busy (a deep page keeps the database busy, not the worker). A call whose deadline
passes or whose client cancels has its statement cancelled, here or in a worker; a statement past
the bundle's bound (CORVANE_PREVIEW_STATEMENT_TIMEOUT_S) ends its call DEADLINE_EXCEEDED. The
workers' places are shared out between tables by the runtime's one limiter, so calls waiting on a
locked table leave room for the others. A worker ends after
CORVANE_PREVIEW_SHRINK_S seconds without a call; one that dies fails only the calls it was
answering and is replaced, as is the spare copy the workers are forked from. What one peer may hold
is bounded: streams per connection, calls per address (CORVANE_PREVIEW_MAX_CALLS_PER_PEER), the
size of a request, the keys of one Collect, idle connections and peers that stop answering pings.
"""

import asyncio
import signal
import socket
import sys

import grpc

import grpc_channel
import grpc_handlers
import grpc_runtime
import preview_runtime as rt
from preview_common import GRPC_ID_METHOD, GRPC_ID_SERVICE
from grpc_handlers import MAX_STREAMS_PER_CONNECTION
from preview_runtime import ApiError, base, entry, processes
from preview_runtime.base import LOCKED
from preview_runtime.settings import MAX_CALLS_PER_PEER, PORT, STATEMENT_TIMEOUT_S

SERVED = rt.CONFIG["served"]
SERVICE = f"{SERVED['proto_package']}.{SERVED['proto_service']}"
MAX_REQUEST_BYTES = 64 * 1024  # a request holds a page's bounds or one key
SERVER_OPTIONS = [
    ("grpc.so_reuseport", 0),
    ("grpc.max_receive_message_length", MAX_REQUEST_BYTES),
    ("grpc.max_concurrent_streams", MAX_STREAMS_PER_CONNECTION),
    ("grpc.max_metadata_size", 16 * 1024),
    # A peer that has gone without closing is found by a ping it does not answer.
    ("grpc.keepalive_time_ms", 60_000),
    ("grpc.keepalive_timeout_ms", 20_000),
    ("grpc.keepalive_permit_without_calls", 1),
    ("grpc.http2.min_ping_interval_without_data_ms", 10_000),
    ("grpc.http2.max_ping_strikes", 2),
    ("grpc.max_connection_idle_ms", 5 * 60_000),
    ("grpc.server_handshake_timeout_ms", 10_000),
]


def load_descriptors():
    files = list(grpc_runtime.compile_proto(str(rt.HERE), f"{SERVED['proto_package']}.proto").file)
    return files, grpc_runtime.Descriptors(files)


# ---- where the answers are built -------------------------------------------------------------


class Answers:
    """Runs each piece of work here (LOCAL at a time while no worker runs) or in a worker
    process, as the dispatcher of the one pool decides: one request a worker while the pool may
    grow, then DEPTH, so statements that keep the database busy (deep pages) overlap, one for each
    caller."""

    LOCAL = 2
    # A worker's requests of one table hold all but one of its database connections (3 by default).
    DEPTH = 2

    def __init__(self, pool):
        self.pool = pool
        self.dispatcher = processes.Dispatcher(pool, self.LOCAL, self.DEPTH)
        if self.dispatcher.places is not None:
            base.hand_back_locks = True
        pool.opened, pool.closed = self._opened, self._closed

    def start(self, loop):
        self.pool.start(loop)

    def _opened(self, proc):
        grpc_channel.Channel.open(self.pool.loop, proc, self.dispatcher.answered, self.dispatcher.ended)

    @staticmethod
    def _closed(proc):
        proc.link.close()

    async def run(self, name, path, *args):
        # A worker hands back a call whose table is locked (LOCKED): it waits the lock out here,
        # holding none of the workers' places, so locked tables leave them to the others.
        places = self.dispatcher.places
        me: object | None = None
        deadline = asyncio.get_running_loop().time() + STATEMENT_TIMEOUT_S
        tries = 0
        try:
            if places is not None and places.locked and path in places.locked:
                me = object()
                await places.wait_out_lock(path, me, tries, deadline)
            while True:
                await self.dispatcher.place(path, deadline)
                try:
                    proc = await self.dispatcher.take()
                    if proc is None:
                        ok, value = await self._here(name, path, args)
                    else:
                        ok, value = await self._away(proc, name, path, args)
                finally:
                    self.dispatcher.release(path)
                if ok:
                    if places is not None and places.locked:
                        places.passed(path)
                    return value
                if places is None or value[1] != LOCKED[1]:
                    raise ApiError(*value)
                if me is None:
                    me = object()
                await places.wait_out_lock(path, me, tries, deadline)
                tries += 1
        finally:
            if me is not None and places is not None:
                places.stop_trying(path, me)

    async def _here(self, name, path, args):
        self.dispatcher.here += 1
        try:
            return await grpc_handlers.work(name, path, *args)
        finally:
            self.dispatcher.here -= 1

    @staticmethod
    async def _away(proc, name, path, args):
        number, answer = proc.link.ask(grpc_channel.request(name, path, *args))
        try:
            return grpc_channel.answer(*await answer)
        except asyncio.CancelledError:
            # The worker stops the statement; its place there is free once its answer comes.
            proc.link.cancel(number)
            raise

    def stop(self):
        self.pool.stop()


# ---- serving ---------------------------------------------------------------------------------


async def serve(files, descriptors, pool):
    answers = Answers(pool)
    loop = asyncio.get_running_loop()
    answers.start(loop)
    peers = grpc_handlers.Peers(MAX_CALLS_PER_PEER)
    handlers = {}
    for e in rt.endpoints():
        handlers.update(grpc_handlers.Table(descriptors, SERVED["proto_package"], e, answers, peers).handlers())
    server = grpc.aio.server(options=SERVER_OPTIONS)
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, handlers)])
    server.add_generic_rpc_handlers(grpc_runtime.reflection_handlers(files, [SERVICE], asynchronous=True))
    own_id = {GRPC_ID_METHOD: grpc_handlers.own_id}
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(GRPC_ID_SERVICE, own_id)])
    port = PORT
    for host in rt.hosts():
        bound = server.add_insecure_port(f"{host}:{port}")
        if not bound:
            print(f"cannot listen on {host}:{port}", flush=True)
            answers.stop()
            return 1
        port = bound
    await server.start()
    stopping = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stopping.set)
    print(f"listening on {port} ({', '.join(rt.hosts())})", flush=True)
    await stopping.wait()
    answers.stop()
    await server.stop(None)
    return 0


def _worker(channel):
    base.hand_back_locks = True
    grpc_channel.serve_worker(channel, grpc_handlers.work)


def main():
    loaded: dict = {}

    def prepare():
        # Before the spare copy forks, so that the workers share it.
        loaded["files"], loaded["descriptors"] = load_descriptors()
        grpc_handlers.tables(loaded["descriptors"], SERVED["proto_package"])
        grpc_channel.fast_loop()

    def serve_here(pool):
        return asyncio.run(serve(loaded["files"], loaded["descriptors"], pool))

    return entry.run(serve_here, _worker, kind=socket.SOCK_STREAM, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main())
