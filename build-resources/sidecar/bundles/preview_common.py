"""What the sidecar and every bundle's servers both read, so that neither side writes it again:
how the sidecar knows a server it started (the id it answers with, its exit codes), lines read
from a pipe or socket, each with a bound (a peer that never ends its line costs at most the bound,
never the reader's memory), and a Unix socket reached through its folder.

Free of side effects: the sidecar imports it as sidecar.bundles.preview_common, a bundle as
preview_common beside its server."""

import os
from typing import Callable, NamedTuple

# The id the sidecar gives a server it starts; the server answers its health check with it (the
# HTTP styles' /health "server_id", gRPC's method below), and the sidecar adopts no other.
SERVER_ID_ENV = "CORVANE_SERVER_ID"
GRPC_ID_SERVICE, GRPC_ID_METHOD = "corvane.preview.Server", "Id"
GRPC_ID_PATH = f"/{GRPC_ID_SERVICE}/{GRPC_ID_METHOD}"
# How a server that cannot serve ends, so that the sidecar says why: the database did not answer
# at the start, or a setting was refused (its reasons printed, one a line, after SETTING_REFUSED).
EXIT_DATABASE_UNREACHABLE = 3
EXIT_BAD_SETTING = 4
SETTING_REFUSED = "setting refused: "


class TooLong(NamedTuple):
    """A line past the reader's bound; `head` is its first bytes (an id may be read from them)."""

    head: bytes


class LineSplitter:
    """Splits a byte stream, fed chunk by chunk, into its lines (without the newline). A line
    longer than `limit` comes as one TooLong as soon as it passes the limit, and the rest of it is
    dropped as it arrives: a peer that never ends its line costs at most `limit` bytes."""

    HEAD = 1024

    def __init__(self, limit: int):
        self.limit = limit
        self._buf = bytearray()
        self._skipping = False

    def feed(self, chunk: bytes) -> list:
        *ended, rest = chunk.split(b"\n")
        out = []
        for part in ended:
            if self._skipping:  # the end of a line already refused
                self._skipping = False
                continue
            if self._buf:
                self._buf += part
                part, self._buf = bytes(self._buf), bytearray()
            out.append(part if len(part) <= self.limit else TooLong(part[: self.HEAD]))
        if not self._skipping and rest:
            self._buf += rest
            if len(self._buf) > self.limit:
                out.append(TooLong(bytes(self._buf[: self.HEAD])))
                self._buf, self._skipping = bytearray(), True
        return out

    def end(self) -> list:
        """The last line of a stream that ended without a newline."""
        last, self._buf = bytes(self._buf), bytearray()
        return [last] if last and not self._skipping else []


def at_socket(path, op: Callable[[str], object]) -> None:
    """Runs `op` (a socket's bind or connect) on `path` through its folder's descriptor: a data
    folder deep enough puts the whole path past the 107 bytes a Unix socket address holds."""
    folder = os.open(os.path.dirname(str(path)) or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        op(f"/proc/self/fd/{folder}/{os.path.basename(str(path))}")
    finally:
        os.close(folder)
