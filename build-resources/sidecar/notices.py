"""Damaged files of the data folder: moved aside with the time in their names (never deleted), and
the notices that tell the page what happened, kept in the store's settings until the page has
shown them (the page remembers which it has closed)."""

import json
import os
import stat
import sys
import threading
import time
import uuid
from typing import NotRequired, TypedDict

# Set once the data folder's files were checked at start; the status snapshot waits for it so that
# its notices are complete. Pings do not wait: a long check must not look like a hung sidecar.
data_files_checked = threading.Event()

_KEY = "recovery.notices"
_KEEP = 20  # the newest; older ones were shown long ago


def move_aside(path, companions=()):
    """Renames `path` (and its companion files, e.g. "-wal") to "<name>.damaged-<time>"; returns the new path."""
    stamp = time.strftime("%Y%m%d-%H%M%S")
    aside = path.with_name(f"{path.name}.damaged-{stamp}")
    n = 1
    while os.path.lexists(aside):
        n += 1
        aside = path.with_name(f"{path.name}.damaged-{stamp}-{n}")
    os.rename(path, aside)
    for suffix in companions:
        extra = path.with_name(path.name + suffix)
        if os.path.lexists(extra):
            os.rename(extra, aside.with_name(aside.name + suffix))
    return aside


class Damaged(Exception):
    """A data file that is not what the sidecar wrote: the reason, in words for the notice."""


def not_ours(info):
    """Why a file (its stat, not following a link) is not one the sidecar wrote, or None."""
    if stat.S_ISLNK(info.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISREG(info.st_mode):
        return "it is not a regular file"
    if info.st_uid != os.geteuid():
        return "it belongs to another user"
    if info.st_nlink != 1:
        return "it has another name elsewhere (a hard link)"
    return None


def open_own_file(path, limit, shared=None):
    """(descriptor, stat) of a data file of ours, opened without waiting and without following a
    link: a regular file of this user, with no other name, of at most `limit` bytes. Anything else
    (a link, a FIFO or device, another's file, one too large) raises Damaged; a missing file
    raises FileNotFoundError. `shared(path, stat)` may allow a file another name of which is
    known."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except FileNotFoundError:
        raise
    except OSError as e:
        if os.path.islink(path):
            raise Damaged("it is a symbolic link") from None
        raise Damaged(f"it could not be opened ({e.strerror or e})") from None
    try:
        info = os.fstat(fd)
        problem = not_ours(info)
        if problem and not (shared and info.st_nlink == 2 and shared(path, info)):
            raise Damaged(problem)
        if info.st_size > limit:
            raise Damaged(f"it is too large ({info.st_size} bytes, at most {limit})")
        return fd, info
    except BaseException:
        os.close(fd)
        raise


def read_fd(fd, limit):
    """At most `limit` bytes of an open file; one that grew past it raises Damaged."""
    chunks, left = [], limit + 1
    while left > 0:
        chunk = os.read(fd, min(left, 1 << 20))
        if not chunk:
            break
        chunks.append(chunk)
        left -= len(chunk)
    data = b"".join(chunks)
    if len(data) > limit:
        raise Damaged(f"it is too large (over {limit} bytes)")
    return data


def read_bounded(path, limit):
    """The bytes of a data file of ours (see open_own_file)."""
    fd, _ = open_own_file(path, limit)
    try:
        return read_fd(fd, limit)
    finally:
        os.close(fd)


class Notice(TypedDict):
    """A damaged file of the data folder that was moved aside."""

    id: str
    # Milliseconds since the epoch.
    at: int
    file: str
    moved_to: str
    reason: str
    # What could be read from it, by kind ("drafts": how many).
    kept: dict[str, int]
    message: str
    # What could not be read from it, by kind.
    unreadable: NotRequired[dict[str, int]]


def add(conn, notice):
    """Keeps one notice ({file, moved_to, reason, kept, message}) in the store of `conn`."""
    notice = dict(notice, id=str(uuid.uuid4()), at=int(time.time() * 1000))
    rows = conn.execute("SELECT value FROM settings WHERE key = ?", (_KEY,)).fetchall()
    kept = json.loads(rows[0][0]) if rows else []
    kept = (kept + [notice])[-_KEEP:]
    conn.execute(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        (_KEY, json.dumps(kept)),
    )


def listed(conn) -> list[Notice]:
    rows = conn.execute("SELECT value FROM settings WHERE key = ?", (_KEY,)).fetchall()
    return json.loads(rows[0][0]) if rows else []


def log(message):
    print(f"recovered: {message}", file=sys.stderr, flush=True)
