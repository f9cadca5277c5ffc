"""gRPC tester calls against any server that offers server reflection (v1 or v1alpha).

A connection is a grpcio channel; its services, methods and message types come from the
server's reflection service, and requests and responses travel as JSON in the proto3 JSON
mapping. Methods are named "package.Service.Method". Streams: "grpc.invoke_server_stream" sends
request_json and yields each response; "grpc.invoke_client_stream" and "grpc.invoke_bidi" send
request_json first when it is a non-empty object, then each client frame until the page ends
its side. Every item is {"response_json": ...}; a call that fails ends with the code
"grpc.call_failed" and the server's status and message.
"""

import os
import threading
import uuid

from ..errors import SidecarError
from ..registry import method

try:
    import grpc

    from ..bundles import grpc_runtime
except ImportError:  # grpcio is optional for the stand-in
    grpc = grpc_runtime = None

CONNECT_TIMEOUT_S = float(os.environ.get("CORVANE_GRPC_CONNECT_TIMEOUT", "5"))
REFLECTION_TIMEOUT_S = 10
FRAME_WAIT_S = 0.5

_channels = {}
_lock = threading.Lock()


class _Connection:
    def __init__(self, channel, target):
        self.channel = channel
        self.target = target
        self.reflection = grpc_runtime.ReflectionClient(channel, REFLECTION_TIMEOUT_S)
        self.lock = threading.Lock()
        self.descriptors = {}  # service name -> Descriptors

    def service_descriptors(self, service):
        with self.lock:
            if service not in self.descriptors:
                self.descriptors[service] = _reflect(lambda: self.reflection.descriptors([service]),
                                                     {"service": service})
            return self.descriptors[service]


def _reflect(ask, details):
    """Runs a reflection request, turning its failures into clear codes."""
    try:
        return ask()
    except grpc_runtime.ReflectionUnavailable:
        raise SidecarError("grpc.reflection_unavailable",
                           dict(details, reason="the server offers no server reflection")) from None
    except LookupError as e:
        raise SidecarError("grpc.not_found", dict(details, message=str(e))) from None
    except grpc_runtime.ProtoError as e:
        raise SidecarError("grpc.bad_descriptors", dict(details, message=str(e))) from None
    except grpc.RpcError as e:
        raise SidecarError("grpc.call_failed", dict(details, status=e.code().name, message=e.details())) from None


def _require_grpc():
    if grpc is None:
        raise SidecarError("grpc.unavailable", {"reason": "grpcio is not installed for the sidecar's interpreter"})


def _connection(params):
    _require_grpc()
    conn_id = params.get("connection_id")
    with _lock:
        conn = _channels.get(conn_id)
    if conn is None:
        raise SidecarError("grpc.unknown_connection", {"connection_id": conn_id})
    return conn


def _method(params):
    """(connection, method descriptor, input class, output class, "/service/method" path)."""
    conn = _connection(params)
    full = params.get("method")
    text = full.strip().lstrip("/").replace("/", ".") if isinstance(full, str) else ""
    service, _, name = text.rpartition(".")
    if not service or not name:
        raise SidecarError("grpc.invalid_method", {"method": full, "reason": "name it as package.Service.Method"})
    descriptors = conn.service_descriptors(service)
    try:
        found = descriptors.service(service).methods_by_name[name]
    except KeyError:
        raise SidecarError("grpc.not_found", {"method": full}) from None
    return (conn, found, descriptors.message_class(found.input_type.full_name),
            descriptors.message_class(found.output_type.full_name), f"/{service}/{name}")


def _request(cls, value):
    try:
        return grpc_runtime.to_message(cls, value)
    except ValueError as e:
        raise SidecarError("grpc.invalid_request", {"message": str(e)}) from None


def _metadata(params):
    pairs = params.get("metadata") or []
    out = []
    for pair in pairs if isinstance(pairs, list) else [None]:
        if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(p, str) for p in pair)):
            raise SidecarError("grpc.invalid_metadata", {"metadata": pairs})
        if pair[0]:
            out.append((pair[0].lower(), pair[1]))
    return out


def _timeout(params):
    ms = params.get("deadline_ms")
    return ms / 1000 if isinstance(ms, (int, float)) and not isinstance(ms, bool) and ms > 0 else None


def _failed(e, method_name):
    return SidecarError("grpc.call_failed", {"method": method_name, "status": e.code().name, "message": e.details()})


@method("grpc.connect")
def connect(params, ctx):
    _require_grpc()
    target = params.get("target_url")
    if not isinstance(target, str) or not target:
        raise SidecarError("grpc.invalid_target", {"target_url": target})
    channel = grpc.secure_channel(target, grpc.ssl_channel_credentials()) if params.get("tls") else \
        grpc.insecure_channel(target)
    try:
        grpc.channel_ready_future(channel).result(timeout=CONNECT_TIMEOUT_S)
    except grpc.FutureTimeoutError:
        channel.close()
        raise SidecarError("grpc.connect_failed", {"target_url": target, "reason": "not reachable"}) from None
    conn_id = f"grpc-{uuid.uuid4()}"
    with _lock:
        _channels[conn_id] = _Connection(channel, target)
    return {"connection_id": conn_id, "target_url": target, "tls": bool(params.get("tls"))}


@method("grpc.list_methods")
def list_methods(params, ctx):
    conn = _connection(params)
    names = _reflect(conn.reflection.services, {"target_url": conn.target})
    services = []
    for name in names:
        if name.startswith("grpc.reflection."):
            continue
        found = conn.service_descriptors(name).service(name)
        services.append({"name": name, "methods": [
            {"name": m.name, "client_streaming": m.client_streaming, "server_streaming": m.server_streaming,
             "input_type": m.input_type.full_name, "output_type": m.output_type.full_name} for m in found.methods]})
    return {"services": services}


@method("grpc.describe_method")
def describe_method(params, ctx):
    _, found, _, _, path = _method(params)
    return {"method": path.lstrip("/").replace("/", "."), "client_streaming": found.client_streaming,
            "server_streaming": found.server_streaming, "input_type": found.input_type.full_name,
            "output_type": found.output_type.full_name,
            "request_schema": grpc_runtime.message_schema(found.input_type),
            "response_schema": grpc_runtime.message_schema(found.output_type)}


@method("grpc.invoke_unary")
def invoke_unary(params, ctx):
    conn, found, in_cls, out_cls, path = _method(params)
    if found.client_streaming or found.server_streaming:
        raise SidecarError("grpc.invalid_method", {"method": path, "reason": "this method streams; open a stream"})
    request = _request(in_cls, params.get("request_json"))
    call = conn.channel.unary_unary(path, request_serializer=in_cls.SerializeToString,
                                    response_deserializer=out_cls.FromString)
    try:
        response = call(request, timeout=_timeout(params), metadata=_metadata(params))
    except grpc.RpcError as e:
        return {"status": e.code().name, "error": e.details()}
    return {"status": "OK", "response_json": grpc_runtime.to_json(response)}


class _ClientSide:
    """The page's client frames as request messages, until it ends its side or cancels."""

    def __init__(self, first, cls, ctx):
        self.first, self.cls, self.ctx, self.error = first, cls, ctx, None

    def __iter__(self):
        try:
            if isinstance(self.first, dict) and self.first:
                yield grpc_runtime.to_message(self.cls, self.first)
            while not self.ctx.cancelled.is_set():
                frame = self.ctx.next_client_frame(FRAME_WAIT_S)
                if frame is None:
                    continue
                kind, payload = frame
                if kind != "client_frame":
                    return
                yield grpc_runtime.to_message(self.cls, payload)
        except ValueError as e:
            self.error = str(e)


def _stream(kind):
    def run(params, ctx):
        conn, found, in_cls, out_cls, path = _method(params)
        if (found.client_streaming, found.server_streaming) != kind:
            raise SidecarError("grpc.invalid_method", {"method": path, "reason": "the method is of another kind"})
        options = {"timeout": _timeout(params), "metadata": _metadata(params)}
        client = _ClientSide(params.get("request_json"), in_cls, ctx) if found.client_streaming else None
        if found.client_streaming and found.server_streaming:
            call = conn.channel.stream_stream(path, in_cls.SerializeToString, out_cls.FromString)(iter(client), **options)
        elif found.client_streaming:
            call = conn.channel.stream_unary(path, in_cls.SerializeToString, out_cls.FromString).future(
                iter(client), **options)
        else:
            request = _request(in_cls, params.get("request_json"))
            call = conn.channel.unary_stream(path, in_cls.SerializeToString, out_cls.FromString)(request, **options)
        ctx.on_cancel(call.cancel)
        try:
            if found.server_streaming:
                for response in call:
                    yield {"response_json": grpc_runtime.to_json(response)}
            else:
                yield {"response_json": grpc_runtime.to_json(call.result())}
            if client is not None and client.error:  # the page's frame ended its side early
                raise SidecarError("grpc.invalid_request", {"message": client.error})
        except (grpc.RpcError, grpc.FutureCancelledError) as e:
            if ctx.cancelled.is_set():
                return
            if client is not None and client.error:
                raise SidecarError("grpc.invalid_request", {"message": client.error}) from None
            raise _failed(e, path) from None
    return run


method("grpc.invoke_server_stream", stream=True)(_stream((False, True)))
method("grpc.invoke_client_stream", stream=True)(_stream((True, False)))
method("grpc.invoke_bidi", stream=True)(_stream((True, True)))


@method("grpc.disconnect")
def disconnect(params, ctx):
    conn_id = params.get("connection_id")
    with _lock:
        conn = _channels.pop(conn_id, None)
    if conn is not None:
        conn.channel.close()
    return {"disconnected": conn is not None}
