"""Preview server of a generated gRPC bundle (grpcio's asyncio server, grpc_tools, protobuf;
psycopg2 or PyMySQL).

The bundle's .proto is compiled at start; the service's methods are grpc_handlers', server
reflection lists and describes all of it. Callers send their token as "authorization" metadata.
Settings as the preview_runtime package describes them. Prints "listening on <port>" once ready.

One process speaks gRPC (grpc.aio: a held stream or a slow peer costs a coroutine, never a
thread); reading rows and writing the answers' bytes (grpc_wire) runs on two threads of it while
few calls come, and beyond that in worker processes of the runtime's one pool (processes), started
as calls arrive, up to twice CORVANE_PREVIEW_PROCESSES, 8 at most, so answers are not bound to one
core, also when every client shares one connection. Each worker has a socket of its own
(grpc_channel) and its own database connection and takes one request at a time. A call whose
deadline passes or whose client cancels has its statement cancelled, in a thread or in a worker;
one table's calls hold at most as many places as there are workers, and the pool has half as many
again, so calls waiting on a locked table leave room for the others. A worker ends after
CORVANE_PREVIEW_SHRINK_S seconds without a call; one that dies fails only the call it was
answering and is replaced, as is the spare copy the workers are forked from. What one peer may hold
is bounded: streams per connection, calls per address (CORVANE_PREVIEW_MAX_CALLS_PER_PEER), the
size of a request, the keys of one Collect, idle connections and peers that stop answering pings.
"""

import asyncio
import concurrent.futures
import os
import signal
import socket
import sys
import threading

import grpc

import grpc_channel
import grpc_handlers
import grpc_runtime
import preview_runtime as rt
from preview_runtime import ApiError, processes

# Dates and times as ISO text, read from the database's text: every value it holds, BC and
# infinities too.
rt.DB.dates_as_text()


if rt.DB.name == "postgres":
    import psycopg2.extensions

    # Numerics as the database's text, which is exact: no Decimal made only to be written out.
    psycopg2.extensions.register_type(psycopg2.extensions.new_type((1700,), "NUMERIC_TEXT", lambda text, cursor: text))

SERVED = rt.CONFIG["served"]
SERVICE = f"{SERVED['proto_package']}.{SERVED['proto_service']}"
MAX_REQUEST_BYTES = 64 * 1024  # a request holds a page's bounds or one key
MAX_STREAMS_PER_CONNECTION = 100
MAX_CALLS_PER_PEER = max(1, int(os.environ.get("CORVANE_PREVIEW_MAX_CALLS_PER_PEER", "256")))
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
_CANCELLED = (499, "cancelled", "the call was cancelled")


def load_descriptors():
    files = list(grpc_runtime.compile_proto(str(rt.HERE), f"{SERVED['proto_package']}.proto").file)
    return files, grpc_runtime.Descriptors(files)


# ---- where the answers are built -------------------------------------------------------------


class _Call:
    """One piece of work on a thread of this process; cancel() stops its statement."""

    def __init__(self):
        self.lock = threading.Lock()
        self.conn, self.over = None, False

    def run(self, name, path, args):
        try:
            conn = rt.connection()
        except ApiError as err:
            return False, (err.status, err.code, err.message)
        with self.lock:
            if self.over:
                return False, _CANCELLED
            self.conn = conn
        try:
            return grpc_handlers.work(name, path, *args, cancelled=lambda: self.over)
        finally:
            with self.lock:
                self.conn = None

    def cancel(self):
        with self.lock:
            self.over = True
            cancel = getattr(self.conn, "cancel", None)
            if cancel is not None:
                try:
                    cancel()
                except Exception as err:  # noqa: BLE001 - the statement then ends by its own bound
                    rt.log(f"cancel: {type(err).__name__}")


class Answers:
    """Runs each piece of work here (LOCAL threads) or in a worker process, as the dispatcher
    of the one pool decides."""

    LOCAL = 2

    def __init__(self, spare, size):
        self.threads = concurrent.futures.ThreadPoolExecutor(self.LOCAL, thread_name_prefix="db")
        self.dispatcher = processes.Dispatcher(self.LOCAL, share=size)
        # MIN_PROCESSES workers, when asked for, stay for the server's life.
        kept = min(size, processes.MIN_PROCESSES) if processes.MIN_PROCESSES > 1 else 0
        self.pool = processes.Pool(spare, size + size // 2, kept, self._opened, self._closed)
        self.dispatcher.attach(self.pool)

    def start(self, loop):
        self.pool.start(loop)

    def _opened(self, proc):
        grpc_channel.Channel.open(self.pool.loop, proc, self.dispatcher.answered, self.dispatcher.ended)

    @staticmethod
    def _closed(proc):
        proc.link.close()

    async def run(self, name, path, *args):
        await self.dispatcher.place(path)
        try:
            proc = await self.dispatcher.take()
            if proc is None:
                ok, value = await self._here(name, path, args)
            else:
                ok, value = await self._away(proc, name, path, args)
        finally:
            self.dispatcher.release(path)
        if not ok:
            raise ApiError(*value)
        return value

    async def _here(self, name, path, args):
        call = _Call()
        self.dispatcher.here += 1
        try:
            return await asyncio.wrap_future(self.threads.submit(call.run, name, path, args))
        except asyncio.CancelledError:
            call.cancel()
            raise
        finally:
            self.dispatcher.here -= 1

    @staticmethod
    async def _away(proc, name, path, args):
        answer = proc.link.ask(grpc_channel.request_frame(name, path, *args))
        try:
            return grpc_channel.answer(*await answer)
        except asyncio.CancelledError:
            # The worker stops the statement and is free again once its answer comes.
            proc.link.cancel()
            raise

    def stop(self):
        self.pool.stop()
        self.threads.shutdown(wait=False, cancel_futures=True)


# ---- serving ---------------------------------------------------------------------------------


async def serve(files, descriptors, spare):
    # A worker waits on the database for part of each request, so two per share of the processes;
    # past 8 the one gRPC process feeding them is the limit (16 measured slower than 8).
    answers = Answers(spare, min(rt.WORKERS, 2 * rt.PROCESSES, 8))
    loop = asyncio.get_running_loop()
    answers.start(loop)
    peers = grpc_handlers.Peers(MAX_CALLS_PER_PEER)
    handlers = {}
    for e in rt.endpoints():
        handlers.update(grpc_handlers.Table(descriptors, SERVED["proto_package"], e, answers, peers).handlers())
    server = grpc.aio.server(options=SERVER_OPTIONS)
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, handlers)])
    server.add_generic_rpc_handlers(grpc_runtime.reflection_handlers(files, [SERVICE], asynchronous=True))
    own_id = {"Id": grpc_handlers.own_id}
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler("corvane.preview.Server", own_id)])
    port = int(os.environ.get("PORT") or "0")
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
    grpc_channel.serve_worker(channel, grpc_handlers.work)


def main():
    rt.check_database()
    files, descriptors = load_descriptors()
    grpc_handlers.tables(descriptors, SERVED["proto_package"])
    # Workers are forked from a copy of this process made now, with the server loaded and before
    # gRPC or the event loop start any thread.
    spare = processes.Spare(_worker, kind=socket.SOCK_STREAM)
    return asyncio.run(serve(files, descriptors, spare))


if __name__ == "__main__":
    sys.exit(main())
