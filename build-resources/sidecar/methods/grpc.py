"""gRPC tester methods over domain/grpc_client.py. Streams: "grpc.invoke_server_stream" sends
request_json and yields each response; "grpc.invoke_client_stream" and "grpc.invoke_bidi" send
request_json first when it is a non-empty object, then each client frame until the page ends
its side. Every item is {"response_json": ...}; a call that fails ends with the code
"grpc.call_failed" and the server's status and message.
"""

from typing import Any, Iterator, NotRequired, TypedDict

from ..domain import grpc_client
from ..domain.grpc_client import GrpcMethodDescription, GrpcService, grpc, grpc_runtime
from ..errors import SidecarError
from ..registry import method

FRAME_WAIT_S = 0.5


class GrpcConnectReply(TypedDict):
    connection_id: str
    target_url: str
    tls: bool


class GrpcServicesReply(TypedDict):
    # The reflection service itself left out.
    services: list[GrpcService]


class GrpcUnaryReply(TypedDict):
    # The call's status code by name: "OK", else the server's ("NOT_FOUND", ...) with its message.
    status: str
    response_json: NotRequired[Any]
    error: NotRequired[str]


class GrpcResponse(TypedDict):
    """One response message of a stream, in the proto3 JSON mapping."""

    response_json: Any


class DisconnectedReply(TypedDict):
    # False when no connection had that id.
    disconnected: bool


def _method(params):
    return grpc_client.resolve(params.get("connection_id"), params.get("method"))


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


@method("grpc.connect", pool="files")
def connect(params, ctx) -> GrpcConnectReply:
    target = params.get("target_url")
    files = {
        "ca_cert_path": params.get("ca_cert_path"),
        "client_cert_path": params.get("client_cert_path"),
        "client_key_path": params.get("client_key_path"),
    }
    conn_id = grpc_client.connect(target, params.get("tls"), files)
    return {"connection_id": conn_id, "target_url": target, "tls": bool(params.get("tls"))}


@method("grpc.list_methods")
def list_methods(params, ctx) -> GrpcServicesReply:
    return {"services": grpc_client.services(grpc_client.connection(params.get("connection_id")))}


@method("grpc.describe_method")
def describe_method(params, ctx) -> GrpcMethodDescription:
    _, found, _, _, path = _method(params)
    return grpc_client.describe(found, path)


@method("grpc.invoke_unary")
def invoke_unary(params, ctx) -> GrpcUnaryReply:
    conn, found, in_cls, out_cls, path = _method(params)
    if found.client_streaming or found.server_streaming:
        raise SidecarError("grpc.invalid_method", {"method": path, "reason": "this method streams; open a stream"})
    request = grpc_client.to_request(in_cls, params.get("request_json"))
    call = conn.channel.unary_unary(
        path, request_serializer=in_cls.SerializeToString, response_deserializer=out_cls.FromString
    )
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
    def run(params, ctx) -> Iterator[GrpcResponse]:
        conn, found, in_cls, out_cls, path = _method(params)
        if (found.client_streaming, found.server_streaming) != kind:
            raise SidecarError("grpc.invalid_method", {"method": path, "reason": "the method is of another kind"})
        options = {"timeout": _timeout(params), "metadata": _metadata(params)}
        client = _ClientSide(params.get("request_json"), in_cls, ctx) if found.client_streaming else None
        frames = iter(client) if client is not None else None
        if found.client_streaming and found.server_streaming:
            call = conn.channel.stream_stream(path, in_cls.SerializeToString, out_cls.FromString)(frames, **options)
        elif found.client_streaming:
            call = conn.channel.stream_unary(path, in_cls.SerializeToString, out_cls.FromString).future(
                frames, **options
            )
        else:
            request = grpc_client.to_request(in_cls, params.get("request_json"))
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
            raise grpc_client.call_failed(e, path) from None

    return run


method("grpc.invoke_server_stream", stream=True)(_stream((False, True)))
method("grpc.invoke_client_stream", stream=True)(_stream((True, False)))
method("grpc.invoke_bidi", stream=True)(_stream((True, True)))


@method("grpc.disconnect")
def disconnect(params, ctx) -> DisconnectedReply:
    return {"disconnected": grpc_client.disconnect(params.get("connection_id"))}
