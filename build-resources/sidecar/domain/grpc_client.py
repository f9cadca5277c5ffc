"""gRPC connections to any server that offers server reflection (v1 or v1alpha).

A connection is a grpcio channel; its services, methods and message types come from the
server's reflection service, and requests and responses travel as JSON in the proto3 JSON
mapping. Methods are named "package.Service.Method".
"""

import errno
import os
import queue
import re
import ssl
import stat
import threading
import time
from typing import TYPE_CHECKING
import uuid
from typing import Any, TypedDict

from cryptography import x509
from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives import serialization

from ..errors import SidecarError

try:
    import grpc

    if TYPE_CHECKING:
        import grpc_runtime  # the same module, by the name its bundles give it
    else:
        from ..bundles import grpc_runtime
except ImportError:  # grpcio is optional for the stand-in
    grpc = grpc_runtime = None  # type: ignore[assignment]

CONNECT_TIMEOUT_S = float(os.environ.get("CORVANE_GRPC_CONNECT_TIMEOUT", "5"))
REFLECTION_TIMEOUT_S = 10
# Far above any certificate chain or key; a bigger file is the wrong file.
MAX_TLS_FILE_BYTES = 1024 * 1024

MAX_PATH_CHARS = 4096  # PATH_MAX: a longer one names no file
READ_TIMEOUT_S = 5
KEY_KINDS = ("PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY")

TLS_FILES = (
    ("ca_cert_path", "CA cert", ("CERTIFICATE",)),
    ("client_cert_path", "Client cert", ("CERTIFICATE",)),
    ("client_key_path", "Client key", KEY_KINDS),
)
_PEM_BLOCK = re.compile(rb"-----BEGIN ([A-Z0-9 ]+)-----\r?\n.*?-----END \1-----", re.S)
# Few: reading a picked file is quick, and one stuck on a file system holds only its own thread.
_reading = threading.BoundedSemaphore(2)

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


def _bad_file(label, path, reason):
    # The file is named, its content never: a key's bytes stay out of every answer and log.
    return SidecarError("grpc.bad_tls_file", {"file": path, "role": label, "reason": reason})


def _open_error(e):
    if isinstance(e, FileNotFoundError):
        return "no such file"
    if isinstance(e, PermissionError):
        return "not readable"
    if isinstance(e, IsADirectoryError):
        return "not a regular file"
    if e.errno == errno.ELOOP:
        return "a symbolic link: pick the file it leads to"
    return e.strerror or "unreadable"


def _read_once(path, label):
    """The whole of a picked file, through the one descriptor that was checked: never following
    a link, never waiting on a FIFO, a regular file its owner can read of at most
    MAX_TLS_FILE_BYTES. A file that changes while it is read is refused: what is checked is what
    is used."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        raise _bad_file(label, path, _open_error(e)) from None
    try:
        before = os.fstat(fd)
        if not stat.S_ISREG(before.st_mode):
            raise _bad_file(label, path, "not a regular file")
        if not before.st_mode & stat.S_IRUSR:
            raise _bad_file(label, path, "not readable by its owner")
        if before.st_size > MAX_TLS_FILE_BYTES:
            raise _bad_file(label, path, "too large for a certificate or key")
        chunks, left = [], MAX_TLS_FILE_BYTES + 1
        while left > 0:
            chunk = os.read(fd, min(left, 64 * 1024))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        data = b"".join(chunks)
        after = os.fstat(fd)
    except OSError as e:
        raise _bad_file(label, path, e.strerror or "unreadable") from None
    finally:
        os.close(fd)
    if len(data) > MAX_TLS_FILE_BYTES:
        raise _bad_file(label, path, "too large for a certificate or key")
    # Its content, not its names: a file renamed or unlinked meanwhile still holds what was read.
    if len(data) != before.st_size or (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
        raise _bad_file(label, path, "it changed while it was read")
    return data


def _pem_blocks(data, kinds):
    """The PEM blocks of `kinds` in `data`, in their order (b"" when there is none): what else
    a file holds beside them goes nowhere."""
    return b"\n".join(m.group(0) for m in _PEM_BLOCK.finditer(data) if m.group(1).decode() in kinds)


def _pem_block(data, kinds):
    """The first PEM block of one of `kinds` in `data`, or None."""
    return next((m.group(0) for m in _PEM_BLOCK.finditer(data) if m.group(1).decode() in kinds), None)


def _read_pem(path, label, kinds):
    """The bytes of a PEM file holding a block of one of `kinds`, read into memory only."""
    if not isinstance(path, str) or not path or "\0" in path or len(path) > MAX_PATH_CHARS:
        raise _bad_file(label, path, "not a file path")
    data = _read_once(path, label)
    # A key's first block alone: one key per file, whatever else it holds.
    found = _pem_blocks(data, kinds) if kinds == ("CERTIFICATE",) else _pem_block(data, kinds)
    if not found:
        wanted = "certificate" if kinds == ("CERTIFICATE",) else "private key"
        raise _bad_file(label, path, f"holds no PEM {wanted}")
    return found


def _public_key(item):
    return item.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def _check_pair(files, pem):
    """Refuses a client certificate without its key, or a key that is not the certificate's;
    judged from the bytes read, so that what is checked is what the connection uses."""
    cert, key = files.get("client_cert_path"), files.get("client_key_path")
    if cert and not key:
        raise _bad_file("Client cert", cert, "has no client key beside it: mTLS needs both")
    if key and not cert:
        raise _bad_file("Client key", key, "has no client cert beside it: mTLS needs both")
    if not cert:
        return
    key_block = pem["client_key_path"]
    if b"ENCRYPTED" in key_block:
        raise _bad_file("Client key", key, "the key is protected by a passphrase, which is not supported")
    try:
        leaf = x509.load_pem_x509_certificate(pem["client_cert_path"])  # the leaf comes first
    except ValueError:
        raise _bad_file("Client cert", cert, "the certificate cannot be read") from None
    try:
        private = serialization.load_pem_private_key(key_block, password=None)
    except TypeError:  # encrypted after all (a header that does not say so)
        raise _bad_file("Client key", key, "the key is protected by a passphrase, which is not supported") from None
    except (ValueError, UnsupportedAlgorithm):
        raise _bad_file("Client key", key, "the key cannot be read") from None
    if _public_key(leaf) != _public_key(private):
        raise _bad_file("Client key", key, f"does not match the client cert {cert}")


def _check_ca(path, data):
    try:
        ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_verify_locations(cadata=data.decode("ascii", "replace"))
    except ssl.SSLError as e:
        raise _bad_file("CA cert", path, f"not a readable certificate: {e.reason or e}") from None


def _within(deadline, fn, *args):
    """fn(*args) on a thread of the few kept for picked files, given up at `deadline`: a file
    system that stops answering holds that thread, never the caller nor the sidecar's exit."""
    if not _reading.acquire(timeout=max(0.0, deadline - time.monotonic())):
        raise TimeoutError
    box: queue.Queue = queue.Queue(1)

    def run():
        try:
            box.put((True, fn(*args)))
        except BaseException as e:  # handed to the caller
            box.put((False, e))
        finally:
            _reading.release()

    threading.Thread(target=run, name="tls-file", daemon=True).start()
    try:
        ok, value = box.get(timeout=max(0.0, deadline - time.monotonic()))
    except queue.Empty:
        raise TimeoutError from None
    if not ok:
        raise value
    return value


def tls_credentials(files):
    """Channel credentials from the chosen files (paths under the keys of TLS_FILES, each
    optional); the system's trusted roots when no CA cert is given. Nothing read is kept."""
    deadline = time.monotonic() + READ_TIMEOUT_S
    pem = {}
    for key, label, kinds in TLS_FILES:
        if files.get(key):
            try:
                pem[key] = _within(deadline, _read_pem, files[key], label, kinds)
            except TimeoutError:
                raise _bad_file(label, files[key], f"not read within {READ_TIMEOUT_S} s") from None
    _check_pair(files, pem)
    if "ca_cert_path" in pem:
        _check_ca(files["ca_cert_path"], pem["ca_cert_path"])
    return grpc.ssl_channel_credentials(
        root_certificates=pem.get("ca_cert_path"),
        private_key=pem.get("client_key_path"),
        certificate_chain=pem.get("client_cert_path"),
    )


def connect(target, tls, files=None):
    """Opens a channel to `target` and waits until it is ready; the new connection's id. With
    `tls`, `files` may name a CA cert, and a client cert with its key for mTLS."""
    require_grpc()
    if not isinstance(target, str) or not target:
        raise SidecarError("grpc.invalid_target", {"target_url": target})
    files = files or {}
    channel = grpc.secure_channel(target, tls_credentials(files)) if tls else grpc.insecure_channel(target)
    try:
        grpc.channel_ready_future(channel).result(timeout=CONNECT_TIMEOUT_S)
    except grpc.FutureTimeoutError:
        channel.close()
        reason = "not reachable"
        if tls:
            # A refused handshake looks like an absent server from here.
            reason = "not reachable, or the TLS handshake failed (check the server's address and the certificates)"
        raise SidecarError("grpc.connect_failed", {"target_url": target, "reason": reason}) from None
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


class GrpcMethod(TypedDict):
    name: str
    client_streaming: bool
    server_streaming: bool
    # Full names of the messages.
    input_type: str
    output_type: str


class GrpcService(TypedDict):
    name: str
    methods: list[GrpcMethod]


class GrpcMethodDescription(TypedDict):
    # "package.Service.Method"
    method: str
    client_streaming: bool
    server_streaming: bool
    input_type: str
    output_type: str
    # JSON schemas of the messages in the proto3 JSON mapping.
    request_schema: dict[str, Any]
    response_schema: dict[str, Any]


def services(conn) -> list[GrpcService]:
    """The services the server offers (reflection itself left out) with their methods."""
    names = _reflect(conn.reflection.services, {"target_url": conn.target})
    out: list[GrpcService] = []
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


def describe(found, path) -> GrpcMethodDescription:
    return {
        "method": path.lstrip("/").replace("/", "."),
        "client_streaming": found.client_streaming,
        "server_streaming": found.server_streaming,
        "input_type": found.input_type.full_name,
        "output_type": found.output_type.full_name,
        "request_schema": grpc_runtime.message_schema(found.input_type),
        "response_schema": grpc_runtime.message_schema(found.output_type),
    }
