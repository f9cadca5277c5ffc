"""Listing folders and reading text files of the data folder for the code browser and the
documentation pages."""

import os
import stat
from typing import TypedDict

from ..domain import preview_tokens, servers
from ..errors import SidecarError
from ..paths import sidecar_data_dir
from ..registry import method

MAX_TEXT_BYTES = 16 * 1024 * 1024


class DirEntry(TypedDict):
    name: str
    path: str
    is_dir: bool


class DirReply(TypedDict):
    path: str
    # Folders first, then files, each by name.
    entries: list[DirEntry]


class TextFileReply(TypedDict):
    path: str
    content: str
    # In bytes.
    size: int


# The sidecar's own secrets, with their temporary and set-aside copies: never shown to a page,
# whatever path leads to them.
_PRIVATE = (preview_tokens.SECRET_FILE, servers.KEEPER_KEYS)


def _path(params):
    """The asked path, when it lies inside the program's data folder (bundles, pickups, server
    logs) and is none of the sidecar's secrets. The pages that read files show documents that
    came from elsewhere; they must not be a way to read the user's other files. Links are followed
    before the check."""
    path = params.get("path")
    if not isinstance(path, str) or not path or "\0" in path:
        raise SidecarError("fs.invalid_path", {"path": path})
    root = os.path.realpath(sidecar_data_dir())
    real = os.path.realpath(path)
    if real != root and not real.startswith(root.rstrip(os.sep) + os.sep):
        raise SidecarError("fs.outside_data_dir", {"path": path})
    if real != root and os.path.relpath(real, root).split(os.sep)[0].startswith(_PRIVATE):
        raise SidecarError("fs.private_file", {"path": path})
    return path, real


def _secret_file(info):
    """Whether an open file is the signing secret under another name (a hard link to it)."""
    try:
        secret = os.stat(sidecar_data_dir() / preview_tokens.SECRET_FILE, follow_symlinks=False)
    except OSError:
        return False
    return (secret.st_dev, secret.st_ino) == (info.st_dev, info.st_ino)


def _os_error(e, path):
    if isinstance(e, FileNotFoundError):
        return SidecarError("fs.not_found", {"path": path})
    if isinstance(e, PermissionError):
        return SidecarError("fs.permission_denied", {"path": path})
    if isinstance(e, NotADirectoryError):
        return SidecarError("fs.not_a_directory", {"path": path})
    if isinstance(e, IsADirectoryError):
        return SidecarError("fs.is_a_directory", {"path": path})
    return SidecarError("fs.unreadable", {"path": path, "message": str(e)})


@method("fs.list_dir", pool="files")
def list_dir(params, ctx) -> DirReply:
    path, real = _path(params)
    try:
        with os.scandir(real) as it:
            entries = [(e.name, os.path.join(path, e.name), e.is_dir()) for e in it]
    except OSError as e:
        raise _os_error(e, path) from None
    # A stable order for the code browser.
    entries.sort(key=lambda e: (not e[2], e[0]))
    return {"path": path, "entries": [{"name": n, "path": p, "is_dir": d} for n, p, d in entries]}


def _read(real, path):
    # Without waiting: a FIFO or device under the data folder must not hold the call.
    fd = os.open(real, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(path)
        if not stat.S_ISREG(info.st_mode):
            raise SidecarError("fs.not_a_file", {"path": path})
        if _secret_file(info):
            raise SidecarError("fs.private_file", {"path": path})
        if info.st_size > MAX_TEXT_BYTES:
            raise SidecarError("fs.too_large", {"path": path, "size": info.st_size, "limit": MAX_TEXT_BYTES})
        with os.fdopen(os.dup(fd), "rb") as f:
            data = f.read(MAX_TEXT_BYTES + 1)
        if len(data) > MAX_TEXT_BYTES:
            raise SidecarError("fs.too_large", {"path": path, "size": len(data), "limit": MAX_TEXT_BYTES})
        return data
    finally:
        os.close(fd)


@method("fs.read_text_file", pool="files")
def read_text_file(params, ctx) -> TextFileReply:
    path, real = _path(params)
    try:
        data = _read(real, path)
    except OSError as e:
        raise _os_error(e, path) from None
    try:
        content = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SidecarError("fs.not_text", {"path": path}) from None
    return {"path": path, "content": content, "size": len(data)}
