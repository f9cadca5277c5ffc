"""Listing folders and reading text files of the data folder for the code browser and the
documentation pages."""

import os

from ..errors import SidecarError
from ..paths import sidecar_data_dir
from ..registry import method

MAX_TEXT_BYTES = 16 * 1024 * 1024


def _path(params):
    """The asked path, when it lies inside the program's data folder (bundles, pickups, server
    logs). The pages that read files show documents that came from elsewhere; they must not be a
    way to read the user's other files. Links are followed before the check."""
    path = params.get("path")
    if not isinstance(path, str) or not path or "\0" in path:
        raise SidecarError("fs.invalid_path", {"path": path})
    root = os.path.realpath(sidecar_data_dir())
    real = os.path.realpath(path)
    if real != root and not real.startswith(root.rstrip(os.sep) + os.sep):
        raise SidecarError("fs.outside_data_dir", {"path": path})
    return path, real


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


@method("fs.list_dir")
def list_dir(params, ctx):
    path, real = _path(params)
    try:
        with os.scandir(real) as it:
            entries = [(e.name, os.path.join(path, e.name), e.is_dir()) for e in it]
    except OSError as e:
        raise _os_error(e, path) from None
    # Folders first, then files, each by name: a stable order for the code browser.
    entries.sort(key=lambda e: (not e[2], e[0]))
    return {"path": path, "entries": [{"name": n, "path": p, "is_dir": d} for n, p, d in entries]}


@method("fs.read_text_file")
def read_text_file(params, ctx):
    path, real = _path(params)
    try:
        if os.path.isdir(real):
            raise IsADirectoryError(path)
        size = os.path.getsize(real)
        if size > MAX_TEXT_BYTES:
            raise SidecarError("fs.too_large", {"path": path, "size": size, "limit": MAX_TEXT_BYTES})
        with open(real, "rb") as f:
            data = f.read()
    except OSError as e:
        raise _os_error(e, path) from None
    try:
        content = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SidecarError("fs.not_text", {"path": path}) from None
    return {"path": path, "content": content, "size": size}
