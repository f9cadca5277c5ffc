"""The methods of a gRPC bundle's service: per table List (limit, offset), Stream (the rows one
message each) and, for tables with a key, Get, Collect (a stream of keys in, one list out) and
Lookup (a stream of keys in, a row out for each); the work each one gives to wherever answers are
built, and the refusals as status codes.

Requests and answers travel as bytes: a request is parsed and checked here, its answer's bytes are
written where the rows are read (work()).
"""

import collections
import traceback
from typing import Any, Awaitable, Callable

import grpc
from google.protobuf.message import DecodeError

import grpc_wire
import preview_runtime as rt
from preview_runtime import ApiError
from preview_runtime.settings import SERVER_ID

PAGE = 500  # rows a stream reads at a time
MAX_STREAMS_PER_CONNECTION = 100
# Of one connection's streams, what the calls of one table may hold: calls that wait on a locked
# table leave the connection streams for its other calls.
STREAMS_A_TABLE = MAX_STREAMS_PER_CONNECTION // 2
_CODES = {
    400: grpc.StatusCode.INVALID_ARGUMENT,
    401: grpc.StatusCode.UNAUTHENTICATED,
    403: grpc.StatusCode.PERMISSION_DENIED,
    404: grpc.StatusCode.NOT_FOUND,
    409: grpc.StatusCode.ALREADY_EXISTS,
    413: grpc.StatusCode.RESOURCE_EXHAUSTED,
    429: grpc.StatusCode.RESOURCE_EXHAUSTED,
    503: grpc.StatusCode.UNAVAILABLE,
    504: grpc.StatusCode.DEADLINE_EXCEEDED,
}


# ---- the work, where the rows are read -------------------------------------------------------

_rows = {}


def tables(descriptors, package):
    for e in rt.endpoints():
        _rows[e["path"]] = grpc_wire.Rows(descriptors, e, package)


async def _list(t, limit, offset):
    return t.list_bytes(await rt.DB.rows(t.e, limit=limit, offset=offset))


async def _page(t, limit, offset):
    return [t.row_bytes(r) for r in await rt.DB.rows(t.e, limit=limit, offset=offset)]


async def _get(t, key):
    row = await rt.DB.row(t.e, key)
    return None if row is None else t.row_bytes(row)


async def _collect(t, keys):
    found = []
    for k in keys:
        row = await rt.DB.row(t.e, k)
        if row is not None:
            found.append(row)
    return t.list_bytes(found)


_WORK: dict[str, Callable[..., Awaitable[Any]]] = {"list": _list, "page": _page, "get": _get, "collect": _collect}


async def work(name, path, *args):
    """One piece of work: (True, its answer's bytes) or (False, (status, code, message)), since
    refusals do not travel as exceptions. Cancelling it stops its statement."""
    try:
        return True, await _WORK[name](_rows[path], *args)
    except ApiError as err:
        return False, (err.status, err.code, err.message)
    except Exception:
        rt.log(f"{path} {name}: {traceback.format_exc()}")
        return False, (500, "internal", "the server could not answer")


# ---- the methods -----------------------------------------------------------------------------


class Peers:
    """Calls in progress per peer address, so one peer cannot hold every call the server makes."""

    def __init__(self, limit):
        self.limit, self.active = limit, {}

    @staticmethod
    def address(context):
        peer = context.peer() or ""  # "ipv4:127.0.0.1:5000", "ipv6:[::1]:5000"
        return peer.rpartition(":")[0] or peer

    def enter(self, address):
        count = self.active.get(address, 0)
        if count >= self.limit:
            raise ApiError(429, "too_many_calls", "too many calls in progress from this address")
        self.active[address] = count + 1

    def leave(self, address):
        count = self.active.get(address, 1) - 1
        if count:
            self.active[address] = count
        else:
            self.active.pop(address, None)


def parser(cls):
    """Request bytes to a message; a field of the wrong kind or text that is not UTF-8 is refused."""
    known = {f.number for f in cls.DESCRIPTOR.fields}

    def parse(raw):
        try:
            message = cls.FromString(raw)
        except DecodeError:
            raise ApiError(400, "bad_request", "the request is not a valid message") from None
        # A known field sent as another wire type lands among the unknown fields.
        if any(u.field_number in known for u in message.UnknownFields()):
            raise ApiError(400, "bad_request", "a field of the request has the wrong type")
        return message

    return parse


class Table:
    """The methods of one endpoint; answers.run(name, path, *args) builds their answers."""

    def __init__(self, descriptors, package, e, answers, peers):
        model = e["served"]["model"]
        self.e, self.answers, self.peers, self.model = e, answers, peers, model
        self.path = e["path"]
        self.streams: collections.Counter = collections.Counter()  # connection -> calls in progress
        self.list_request = parser(descriptors.message_class(f"{package}.List{model}Request"))
        keyed = e["served"]["keys"]
        self.get_request = parser(descriptors.message_class(f"{package}.Get{model}Request")) if keyed else None

    def key(self, raw):
        request = self.get_request(raw)
        return rt.key_values(self.e, [getattr(request, k["ident"]) for k in self.e["served"]["keys"]])

    def bounds(self, raw, stream=False):
        request = self.list_request(raw)
        if request.limit < 0 or request.offset < 0:
            raise ApiError(400, "bad_request", "limit and offset must not be negative")
        if stream:
            return request.limit or None, request.offset  # a limit of 0 streams every row
        return min(request.limit or 100, rt.MAX_LIMIT), request.offset

    def guard(self, action, fn, streaming):
        """Checks the caller and bounds its address's calls; refusals become status codes."""

        streams = self.streams

        def begin(context):
            address = Peers.address(context)
            connection = context.peer()
            if streams.get(connection, 0) >= STREAMS_A_TABLE:
                raise ApiError(429, "too_many_calls", "too many calls of this table in progress on this connection")
            self.peers.enter(address)
            try:
                authorization = dict(context.invocation_metadata() or ()).get("authorization")
                rt.authorize(self.e, action, authorization, rt.caller(authorization))
            except ApiError:
                self.peers.leave(address)
                raise
            streams[connection] += 1
            return address

        def end(context, address):
            self.peers.leave(address)
            connection = context.peer()
            left = streams[connection] - 1
            if left:
                streams[connection] = left
            else:
                del streams[connection]

        async def refuse(context, address, err):
            if not isinstance(err, ApiError):
                rt.log(f"{address} {self.path} {action}: {traceback.format_exc()}")
                err = ApiError(500, "internal", "the server could not answer")
            rt.log(f"{address} {self.path} {action} {err.code}")
            await context.abort(_CODES.get(err.status, grpc.StatusCode.INTERNAL), err.message)

        async def call(request, context):
            address = Peers.address(context)
            try:
                begin(context)
            except ApiError as err:
                return await refuse(context, address, err)
            try:
                result = await fn(request, context)
            except Exception as err:  # noqa: BLE001 - no internal text reaches the caller
                return await refuse(context, address, err)
            finally:
                end(context, address)
            rt.log(f"{address} {self.path} {action} OK")
            return result

        async def stream(request, context):
            address = Peers.address(context)
            try:
                begin(context)
            except ApiError as err:
                await refuse(context, address, err)
                return
            try:
                async for item in fn(request, context):
                    yield item
            except Exception as err:  # noqa: BLE001
                await refuse(context, address, err)
                return
            finally:
                end(context, address)
            rt.log(f"{address} {self.path} {action} stream OK")

        return stream if streaming else call

    def handlers(self):
        w, path = self.answers, self.path

        async def list_rows(raw, context):
            limit, offset = self.bounds(raw)
            return await w.run("list", path, limit, offset)

        async def stream_rows(raw, context):
            limit, offset = self.bounds(raw, stream=True)
            sent = 0
            while limit is None or sent < limit:
                size = PAGE if limit is None else min(PAGE, limit - sent)
                rows = await w.run("page", path, size, offset + sent)
                for r in rows:
                    yield r
                sent += len(rows)
                if len(rows) < size:
                    return

        async def get_row(raw, context):
            found = await w.run("get", path, self.key(raw))
            if found is None:
                raise ApiError(404, "not_found", "no such row")
            return found

        async def collect(requests, context):
            keys: list = []
            async for raw in requests:
                if len(keys) == rt.MAX_LIMIT:
                    raise ApiError(413, "too_many_keys", f"send at most {rt.MAX_LIMIT} keys")
                keys.append(self.key(raw))
            return await w.run("collect", path, keys)

        async def lookup(requests, context):
            async for raw in requests:
                found = await w.run("get", path, self.key(raw))
                if found is None:
                    raise ApiError(404, "not_found", "no such row")
                yield found

        m = self.model
        handlers = {
            f"List{m}": grpc.unary_unary_rpc_method_handler(self.guard("search", list_rows, False)),
            f"Stream{m}": grpc.unary_stream_rpc_method_handler(self.guard("search", stream_rows, True)),
        }
        if self.get_request is not None:
            handlers.update(
                {
                    f"Get{m}": grpc.unary_unary_rpc_method_handler(self.guard("read", get_row, False)),
                    f"Collect{m}": grpc.stream_unary_rpc_method_handler(self.guard("read", collect, False)),
                    f"Lookup{m}": grpc.stream_stream_rpc_method_handler(self.guard("read", lookup, True)),
                }
            )
        return handlers


async def _own_id(raw, context):
    """The id the sidecar gave this run, which it checks before it adopts the server."""
    return (SERVER_ID or "").encode()


own_id = grpc.unary_unary_rpc_method_handler(_own_id)
