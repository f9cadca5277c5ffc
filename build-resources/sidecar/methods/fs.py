"""Listing folders and reading text files for the code browser and the documentation pages."""

import os

from ..errors import SidecarError
from ..registry import method

MAX_TEXT_BYTES = 16 * 1024 * 1024


def _path(params):
    path = params.get("path") if isinstance(params, dict) else None
    if not isinstance(path, str) or not path:
        raise SidecarError("fs.invalid_path", {"path": path})
    return path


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
    path = _path(params)
    try:
        with os.scandir(path) as it:
            entries = [(e.name, os.path.join(path, e.name), e.is_dir()) for e in it]
    except OSError as e:
        raise _os_error(e, path) from None
    # Folders first, then files, each by name: a stable order for the code browser.
    entries.sort(key=lambda e: (not e[2], e[0]))
    return {"path": path, "entries": [{"name": n, "path": p, "is_dir": d} for n, p, d in entries]}


@method("fs.read_text_file")
def read_text_file(params, ctx):
    path = _path(params)
    try:
        if os.path.isdir(path):
            raise IsADirectoryError(path)
        size = os.path.getsize(path)
        if size > MAX_TEXT_BYTES:
            raise SidecarError("fs.too_large", {"path": path, "size": size, "limit": MAX_TEXT_BYTES})
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise _os_error(e, path) from None
    try:
        content = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SidecarError("fs.not_text", {"path": path}) from None
    return {"path": path, "content": content, "size": size}
