"""The logs of kept processes (preview servers, MCP previews): one file each in server_logs/,
opened without following a link or waiting on a FIFO, and read in bounded pieces."""

import os
import re
import stat
from collections import deque
from pathlib import Path
from typing import Callable, Iterator, Optional, TextIO, TypedDict

from ... import notices
from ...bundled import preview_common
from ...paths import sidecar_data_dir

LOGS = "server_logs"
# A longer line is handed on in pieces: one server's endless line must not fill the sidecar.
MAX_LINE_CHARS = 64 * 1024
_ANNOUNCED = re.compile(r"listening on (\d+)\b")


def logs_dir() -> Path:
    path = sidecar_data_dir() / LOGS
    path.mkdir(parents=True, exist_ok=True)
    return path


def open_log(path: Path, write: bool = False) -> TextIO:
    """A log, opened without following a link or waiting on a FIFO. One that is no regular file
    is set aside when it is to be written, and begun anew."""
    flags = (os.O_WRONLY | os.O_APPEND | os.O_CREAT) if write else os.O_RDONLY
    for _ in range(2):
        try:
            fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY, 0o600)
        except FileNotFoundError:
            raise
        except OSError:
            fd = None  # a link, or a FIFO nobody reads
        if fd is not None:
            if stat.S_ISREG(os.fstat(fd).st_mode):
                os.set_blocking(fd, True)
                return os.fdopen(fd, "a" if write else "r", encoding="utf-8", errors="replace")
            os.close(fd)
        if not write:
            break
        notices.move_aside(Path(path))
    raise OSError(f"{path} is not a regular file")


def log_size(path: Path) -> int:
    """Where the next run's lines will begin: a log that is no regular file is begun anew."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return 0
    return info.st_size if stat.S_ISREG(info.st_mode) else 0


def _lines(f: TextIO) -> Iterator[str]:
    """The file's lines from where it stands, without their ends; a line longer than
    MAX_LINE_CHARS comes in pieces."""
    while True:
        line = f.readline(MAX_LINE_CHARS)
        if not line:
            return
        yield line.rstrip("\n")


def log_tail(path: Path, count: int) -> list:
    try:
        with open_log(path) as f:
            return list(deque(_lines(f), maxlen=count)) if count else []
    except OSError:
        return []


def refused_settings(path: Path, offset: int, most: int = 20) -> list:
    """The reasons a server printed after `offset` for the settings it refused, at most `most`."""
    try:
        with open_log(path) as f:
            f.seek(offset)
            found = [
                line[len(preview_common.SETTING_REFUSED) :]
                for line in _lines(f)
                if line.startswith(preview_common.SETTING_REFUSED)
            ]
    except OSError:
        return []
    return found[:most]


def announced_port(path: Path, offset: int) -> Optional[int]:
    """The port a server announced ("listening on N") in its log after `offset`."""
    try:
        with open_log(path) as f:
            f.seek(offset)
            while line := f.readline(MAX_LINE_CHARS):
                # Only a whole line: its digits may still be on their way.
                found = _ANNOUNCED.match(line) if line.endswith("\n") else None
                if found:
                    return int(found.group(1))
    except OSError:
        return None
    return None


class LogLines(TypedDict):
    # Whole lines, without their line breaks; one longer than the limit comes in pieces.
    lines: list[str]


def follow_log(path: Path, count: int, cancelled, running: Callable[[], bool]) -> Iterator[LogLines]:
    """The last `count` lines of the log, then new lines as they come, until `running()` is
    False or `cancelled` is set."""
    with open_log(path, write=True):
        pass
    with open_log(path) as f:
        first = list(deque(_lines(f), maxlen=count)) if count else []
        if first:
            yield {"lines": first}
        partial = ""
        while not cancelled.is_set():
            chunk = f.read(MAX_LINE_CHARS)
            if chunk:
                partial += chunk
                *lines, partial = partial.split("\n")
                if len(partial) >= MAX_LINE_CHARS:
                    lines.append(partial)
                    partial = ""
                if lines:
                    yield {"lines": lines}
                continue
            if not running():
                if partial:
                    yield {"lines": [partial]}
                return
            cancelled.wait(0.2)
