"""gRPC connections to any server that offers server reflection (v1 or v1alpha).

A connection is a grpcio channel; its services, methods and message types come from the
server's reflection service, and requests and responses travel as JSON in the proto3 JSON
mapping. Methods are named "package.Service.Method".
"""

import os
import threading
import uuid

from ..errors import SidecarError

try:
    import grpc

    from ..bundles import grpc_runtime
except ImportError:  # grpcio is optional for the stand-in
    grpc = grpc_runtime = None

CONNECT_TIMEOUT_S = float(os.environ.get("CORVANE_GRPC_CONNECT_TIMEOUT", "5"))
REFLECTION_TIMEOUT_S = 10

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
                self.descriptors[service] = _reflect(
                    lambda: self.reflection.descriptors([service]), {"service": service}
                )
            return self.descriptors[service]


def _reflect(ask, details):
    """Runs a reflection request, turning its failures into clear codes."""
    try:
        return ask()
    except grpc_runtime.ReflectionUnavailable:
        raise SidecarError(
            "grpc.reflection_unavailable", dict(details, reason="the server offers no server reflection")
        ) from None
    except LookupError as e:
        raise SidecarError("grpc.not_found", dict(details, message=str(e))) from None
    except grpc_runtime.ProtoError as e:
        raise SidecarError("grpc.bad_descriptors", dict(details, message=str(e))) from None
    except grpc.RpcError as e:
        raise SidecarError("grpc.call_failed", dict(details, status=e.code().name, message=e.details())) from None


def require_grpc():
    if grpc is None:
        raise SidecarError("grpc.unavailable", {"reason": "grpcio is not installed for the sidecar's interpreter"})


def connect(target, tls):
    """Opens a channel to `target` and waits until it is ready; the new connection's id."""
    require_grpc()
    if not isinstance(target, str) or not target:
        raise SidecarError("grpc.invalid_target", {"target_url": target})
    channel = grpc.secure_channel(target, grpc.ssl_channel_credentials()) if tls else grpc.insecure_channel(target)
    try:
        grpc.channel_ready_future(channel).result(timeout=CONNECT_TIMEOUT_S)
    except grpc.FutureTimeoutError:
        channel.close()
        raise SidecarError("grpc.connect_failed", {"target_url": target, "reason": "not reachable"}) from None
    conn_id = f"grpc-{uuid.uuid4()}"
    with _lock:
        _channels[conn_id] = _Connection(channel, target)
    return conn_id


def connection(conn_id):
    require_grpc()
    with _lock:
        conn = _channels.get(conn_id)
    if conn is None:
        raise SidecarError("grpc.unknown_connection", {"connection_id": conn_id})
    return conn


def disconnect(conn_id):
    """Closes the connection; False when there was none of that id."""
    with _lock:
        conn = _channels.pop(conn_id, None)
    if conn is not None:
        conn.channel.close()
    return conn is not None


def resolve(conn_id, full):
    """(connection, method descriptor, input class, output class, "/service/method" path)."""
    conn = connection(conn_id)
    text = full.strip().lstrip("/").replace("/", ".") if isinstance(full, str) else ""
    service, _, name = text.rpartition(".")
    if not service or not name:
        raise SidecarError("grpc.invalid_method", {"method": full, "reason": "name it as package.Service.Method"})
    descriptors = conn.service_descriptors(service)
    try:
        found = descriptors.service(service).methods_by_name[name]
    except KeyError:
        raise SidecarError("grpc.not_found", {"method": full}) from None
    return (
        conn,
        found,
        descriptors.message_class(found.input_type.full_name),
        descriptors.message_class(found.output_type.full_name),
        f"/{service}/{name}",
    )


def to_request(cls, value):
    try:
        return grpc_runtime.to_message(cls, value)
    except ValueError as e:
        raise SidecarError("grpc.invalid_request", {"message": str(e)}) from None


def call_failed(e, method_name):
    return SidecarError("grpc.call_failed", {"method": method_name, "status": e.code().name, "message": e.details()})


def services(conn):
    """The services the server offers (reflection itself left out) with their methods."""
    names = _reflect(conn.reflection.services, {"target_url": conn.target})
    out = []
    for name in names:
        if name.startswith("grpc.reflection."):
            continue
        found = conn.service_descriptors(name).service(name)
        out.append(
            {
                "name": name,
                "methods": [
                    {
                        "name": m.name,
                        "client_streaming": m.client_streaming,
                        "server_streaming": m.server_streaming,
                        "input_type": m.input_type.full_name,
                        "output_type": m.output_type.full_name,
                    }
                    for m in found.methods
                ],
            }
        )
    return out


def describe(found, path):
    return {
        "method": path.lstrip("/").replace("/", "."),
        "client_streaming": found.client_streaming,
        "server_streaming": found.server_streaming,
        "input_type": found.input_type.full_name,
        "output_type": found.output_type.full_name,
        "request_schema": grpc_runtime.message_schema(found.input_type),
        "response_schema": grpc_runtime.message_schema(found.output_type),
    }
