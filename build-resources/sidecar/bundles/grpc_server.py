"""Preview server of a generated gRPC bundle (grpcio, grpc_tools, protobuf; psycopg2 or PyMySQL).

The bundle's .proto is compiled at start; per table the service answers List (limit, offset),
Stream (the rows one message each), and for tables with a key Get, Collect (a stream of keys in,
one list out) and Lookup (a stream of keys in, a row out for each). Server reflection lists and
describes all of it. Callers send their token as "authorization" metadata. Settings as
the preview_runtime package describes them. Prints "listening on <port>" once ready.
"""

import os
import sys
from concurrent import futures

import grpc

import grpc_runtime
import preview_runtime as rt
from preview_runtime import ApiError

SERVED = rt.CONFIG["served"]
SERVICE = f"{SERVED['proto_package']}.{SERVED['proto_service']}"
PAGE = 500
_CODES = {
    400: grpc.StatusCode.INVALID_ARGUMENT,
    401: grpc.StatusCode.UNAUTHENTICATED,
    403: grpc.StatusCode.PERMISSION_DENIED,
    404: grpc.StatusCode.NOT_FOUND,
    409: grpc.StatusCode.ALREADY_EXISTS,
    413: grpc.StatusCode.RESOURCE_EXHAUSTED,
    503: grpc.StatusCode.UNAVAILABLE,
    504: grpc.StatusCode.DEADLINE_EXCEEDED,
}


def _proto_value(kind, v, array=False):
    """Decimals as their exact text, JSON as its text, non-finite doubles by name."""
    if array:
        # Only an array column is a repeated field; a JSON array is one JSON text.
        return [_proto_value(kind, x) for x in v if x is not None]
    if kind == "decimal" and not isinstance(v, str):
        text, name = rt.number_text(v)
        return text or name
    if kind == "float":
        text, name = rt.number_text(v)
        return name or v
    if kind == "json" or (kind == "string" and not isinstance(v, str)):
        return rt.encode(v)
    return v


def _row_dict(e, row):
    out = {}
    for f, v in rt.shape(e, row):
        if v is not None:
            out[f["ident"]] = _proto_value("string" if f["column"] in e["masked"] else f["kind"], v, f["array"])
    return out


class _Table:
    def __init__(self, descriptors, e):
        model = e["served"]["model"]
        package = SERVED["proto_package"]
        self.e = e
        self.row_class = descriptors.message_class(f"{package}.{model}")
        self.list_request = descriptors.message_class(f"{package}.List{model}Request")
        self.list_response = descriptors.message_class(f"{package}.List{model}Response")
        self.get_request = descriptors.message_class(f"{package}.Get{model}Request") if e["served"]["keys"] else None

    def message(self, row):
        return grpc_runtime.to_message(self.row_class, _row_dict(self.e, row))

    def key(self, request):
        values = grpc_runtime.to_json(request)
        return rt.key_values(self.e, [values.get(k["ident"]) for k in self.e["served"]["keys"]])

    def page(self, request):
        if request.limit < 0 or request.offset < 0:
            raise ApiError(400, "bad_request", "limit and offset must not be negative")
        return min(request.limit or 100, rt.MAX_LIMIT), request.offset


def _guard(action, table, fn):
    """Checks the caller, runs fn and turns refusals into gRPC status codes."""

    def call(request, context):
        try:
            rt.authorize(table.e, action, dict(context.invocation_metadata()).get("authorization"))
            result = fn(request, context)
            rt.log(f"{context.peer()} {table.e['path']} {action} OK")
            return result
        except ApiError as err:
            rt.log(f"{context.peer()} {table.e['path']} {action} {err.code}")
            context.abort(_CODES.get(err.status, grpc.StatusCode.INTERNAL), err.message)

    def stream(request, context):
        try:
            rt.authorize(table.e, action, dict(context.invocation_metadata()).get("authorization"))
            yield from fn(request, context)
            rt.log(f"{context.peer()} {table.e['path']} {action} stream OK")
        except ApiError as err:
            rt.log(f"{context.peer()} {table.e['path']} {action} {err.code}")
            context.abort(_CODES.get(err.status, grpc.StatusCode.INTERNAL), err.message)

    return call, stream


def _handlers(table):
    t = table

    def list_rows(request, context):
        limit, offset = t.page(request)
        return t.list_response(items=[t.message(r) for r in rt.list_rows(t.e, limit=limit, offset=offset)])

    def stream_rows(request, context):
        # A limit of 0 streams every row, a page at a time.
        limit, offset = (request.limit, request.offset) if request.limit else (None, request.offset)
        if request.offset < 0 or (limit is not None and limit < 0):
            raise ApiError(400, "bad_request", "limit and offset must not be negative")
        sent = 0
        while limit is None or sent < limit:
            size = PAGE if limit is None else min(PAGE, limit - sent)
            rows = rt.list_rows(t.e, limit=size, offset=offset + sent)
            for r in rows:
                yield t.message(r)
            sent += len(rows)
            if len(rows) < size or not context.is_active():
                return

    def get_row(request, context):
        row = rt.get_row(t.e, t.key(request))
        if row is None:
            raise ApiError(404, "not_found", "no such row")
        return t.message(row)

    def collect(requests, context):
        rows = [rt.get_row(t.e, t.key(r)) for r in requests]
        return t.list_response(items=[t.message(r) for r in rows if r is not None])

    def lookup(requests, context):
        for request in requests:
            row = rt.get_row(t.e, t.key(request))
            if row is None:
                raise ApiError(404, "not_found", "no such row")
            yield t.message(row)

    model = t.e["served"]["model"]
    row_out = t.row_class.SerializeToString
    handlers = {
        f"List{model}": grpc.unary_unary_rpc_method_handler(
            _guard("search", t, list_rows)[0], t.list_request.FromString, t.list_response.SerializeToString
        ),
        f"Stream{model}": grpc.unary_stream_rpc_method_handler(
            _guard("search", t, stream_rows)[1], t.list_request.FromString, row_out
        ),
    }
    if t.get_request is not None:
        handlers.update(
            {
                f"Get{model}": grpc.unary_unary_rpc_method_handler(
                    _guard("read", t, get_row)[0], t.get_request.FromString, row_out
                ),
                f"Collect{model}": grpc.stream_unary_rpc_method_handler(
                    _guard("read", t, collect)[0], t.get_request.FromString, t.list_response.SerializeToString
                ),
                f"Lookup{model}": grpc.stream_stream_rpc_method_handler(
                    _guard("read", t, lookup)[1], t.get_request.FromString, row_out
                ),
            }
        )
    return handlers


def main():
    rt.check_database()
    files = list(grpc_runtime.compile_proto(str(rt.HERE), f"{SERVED['proto_package']}.proto").file)
    descriptors = grpc_runtime.Descriptors(files)
    handlers = {}
    for e in rt.endpoints():
        handlers.update(_handlers(_Table(descriptors, e)))
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=rt.WORKERS), options=[("grpc.so_reuseport", 0)])
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, handlers)])
    server.add_generic_rpc_handlers(grpc_runtime.reflection_handlers(files, [SERVICE]))
    port = int(os.environ.get("PORT") or "0")
    for host in rt.hosts():
        bound = server.add_insecure_port(f"{host}:{port}")
        if not bound:
            print(f"cannot listen on {host}:{port}", flush=True)
            return 1
        port = bound
    server.start()
    print(f"listening on {port} ({', '.join(rt.hosts())})", flush=True)
    server.wait_for_termination()
    return 0


if __name__ == "__main__":
    sys.exit(main())
