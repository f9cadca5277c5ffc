"""Damaged files of the data folder: moved aside with the time in their names (never deleted), and
the notices that tell the page what happened, kept in the store's settings until the page has
shown them (the page remembers which it has closed)."""

import json
import os
import sys
import threading
import time
import uuid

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


def listed(conn):
    rows = conn.execute("SELECT value FROM settings WHERE key = ?", (_KEY,)).fetchall()
    return json.loads(rows[0][0]) if rows else []


def log(message):
    print(f"recovered: {message}", file=sys.stderr, flush=True)
