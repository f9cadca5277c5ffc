"""gRPC tester calls.

Connections are real grpcio channels when the interpreter has grpcio. Listing, describing and
calling methods need the server's descriptors through server reflection, which this interpreter's
packages do not provide; those calls answer the code "grpc.reflection_unavailable".
"""

import os
import threading
import uuid

from ..errors import SidecarError
from ..registry import method

try:
    import grpc
except ImportError:  # grpcio is optional for the stand-in
    grpc = None

CONNECT_TIMEOUT_S = float(os.environ.get("CORVANE_GRPC_CONNECT_TIMEOUT", "5"))

_channels = {}
_lock = threading.Lock()


def _params(params):
    return params if isinstance(params, dict) else {}


def _require_grpc():
    if grpc is None:
        raise SidecarError("grpc.unavailable", {"reason": "grpcio is not installed for the sidecar's interpreter"})


def _channel(params):
    conn_id = _params(params).get("connection_id")
    with _lock:
        channel = _channels.get(conn_id)
    if channel is None:
        raise SidecarError("grpc.unknown_connection", {"connection_id": conn_id})
    return channel


def _no_reflection(params):
    _require_grpc()
    _channel(params)
    raise SidecarError("grpc.reflection_unavailable",
                       {"reason": "server reflection is not available to this sidecar", "method": _params(params).get("method")})


@method("grpc.connect")
def connect(params, ctx):
    _require_grpc()
    p = _params(params)
    target = p.get("target_url")
    if not isinstance(target, str) or not target:
        raise SidecarError("grpc.invalid_target", {"target_url": target})
    channel = grpc.secure_channel(target, grpc.ssl_channel_credentials()) if p.get("tls") else \
        grpc.insecure_channel(target)
    try:
        grpc.channel_ready_future(channel).result(timeout=CONNECT_TIMEOUT_S)
    except grpc.FutureTimeoutError:
        channel.close()
        raise SidecarError("grpc.connect_failed", {"target_url": target, "reason": "not reachable"}) from None
    conn_id = f"grpc-{uuid.uuid4()}"
    with _lock:
        _channels[conn_id] = channel
    return {"connection_id": conn_id, "target_url": target, "tls": bool(p.get("tls"))}


@method("grpc.list_methods")
def list_methods(params, ctx):
    _no_reflection(params)


@method("grpc.describe_method")
def describe_method(params, ctx):
    _no_reflection(params)


@method("grpc.invoke_unary")
def invoke_unary(params, ctx):
    _no_reflection(params)


def _stream(params, ctx):
    _no_reflection(params)
    yield  # makes this a generator


for _name in ("grpc.invoke_server_stream", "grpc.invoke_client_stream", "grpc.invoke_bidi"):
    method(_name, stream=True)(_stream)


@method("grpc.disconnect")
def disconnect(params, ctx):
    conn_id = _params(params).get("connection_id")
    with _lock:
        channel = _channels.pop(conn_id, None)
    if channel is not None:
        channel.close()
    return {"disconnected": channel is not None}
