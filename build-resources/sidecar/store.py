"""The sidecar's own SQLite database: drafts, history, generated files, schema cache, settings.

One connection shared by the request threads, serialised by a lock; every write commits at once so
nothing is lost when the process is killed. A store that cannot be opened, fails its check or is
another program's database is moved aside (never deleted), what can still be read of it is copied
into a fresh one, and a notice tells the page.
"""

import json
import os
import sqlite3
import stat
import threading
import time

from . import notices
from .paths import sidecar_data_dir

STORE_FILE = "sidecar.sqlite3"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS drafts (
    owner_sub TEXT NOT NULL,
    draft_id TEXT NOT NULL,
    name TEXT,
    state TEXT,
    revision INTEGER NOT NULL,
    base_revision INTEGER NOT NULL,
    last_step INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    PRIMARY KEY (owner_sub, draft_id)
);
CREATE TABLE IF NOT EXISTS history (
    generation_id TEXT PRIMARY KEY,
    cloud_generation_id TEXT,
    created_at TEXT NOT NULL,
    record TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS generated_files (
    generation_id TEXT NOT NULL,
    path TEXT NOT NULL,
    content TEXT NOT NULL,
    PRIMARY KEY (generation_id, path)
);
CREATE TABLE IF NOT EXISTS schema_cache (
    cache_key TEXT PRIMARY KEY,
    data TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
"""

# Columns added after the first release: a store written before them gains them, empty.
_LATER_COLUMNS = {
    "drafts": (
        ("state_revision", "INTEGER"),
        ("name_revision", "INTEGER"),
        ("prior_state", "TEXT"),
        ("prior_name", "TEXT"),
    )
}


def _add_missing_columns(conn):
    for table, columns in _LATER_COLUMNS.items():
        have = {r["name"] for r in conn.execute(f"PRAGMA table_info({table})")}
        for name, kind in columns:
            if name not in have:
                conn.execute(f"ALTER TABLE {table} ADD COLUMN {name} {kind}")


# The columns of the first release: a table of ours without one of them is not our table.
_BASE_COLUMNS = {
    "drafts": (
        "owner_sub",
        "draft_id",
        "name",
        "state",
        "revision",
        "base_revision",
        "last_step",
        "created_at",
        "updated_at",
        "deleted_at",
    ),
    "history": ("generation_id", "cloud_generation_id", "created_at", "record"),
    "generated_files": ("generation_id", "path", "content"),
    "schema_cache": ("cache_key", "data", "updated_at"),
    "settings": ("key", "value"),
}
_KEPT_NAMES = {
    "drafts": "drafts",
    "history": "history entries",
    "generated_files": "generated files",
    "schema_cache": "cached schemas",
    "settings": "settings",
}


class _Unusable(Exception):
    pass


def _tables(conn):
    names = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    return {n: {r[1] for r in conn.execute(f'PRAGMA table_info("{n}")')} for n in names}


def _problem(path, conn):
    """Why the open store cannot serve as ours, or None."""
    if path.stat().st_size == 0:
        return "is empty (0 bytes): what it held is gone"
    check = [r[0] for r in conn.execute("PRAGMA quick_check")]
    if check != ["ok"]:
        return f"failed its integrity check ({'; '.join(check[:3])})"
    tables = _tables(conn)
    ours = [t for t in _BASE_COLUMNS if t in tables]
    if tables and not ours:
        return "is another program's database (none of the sidecar's tables)"
    for t in ours:
        missing = [c for c in _BASE_COLUMNS[t] if c not in tables[t]]
        if missing:
            return f"has a table {t} of another shape (no {', '.join(missing)})"
    return None


def _open(path):
    existed = os.path.lexists(path)  # connecting makes an empty file
    problem = notices.not_ours(os.lstat(path)) if existed and not os.path.isdir(path) else None
    if problem:
        # A link would have SQLite write another file, a FIFO would hold the sidecar on its first read.
        raise _Unusable(f"could not be used: {problem}")
    try:
        conn = sqlite3.connect(str(path), check_same_thread=False, isolation_level=None)
    except sqlite3.Error as e:
        raise _Unusable(f"could not be opened ({e})")
    try:
        conn.row_factory = sqlite3.Row
        conn.execute("PRAGMA busy_timeout=5000")
        problem = _problem(path, conn) if existed else None
        if problem:
            raise _Unusable(problem)
        conn.execute("PRAGMA journal_mode=WAL")
        # With WAL a commit survives a killed process without waiting for the disk on each save.
        conn.execute("PRAGMA synchronous=NORMAL")
        conn.executescript(_SCHEMA)
        _add_missing_columns(conn)
        # A read-only file reads well; only a write tells.
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("CREATE TABLE IF NOT EXISTS store_checked (x)")
        conn.execute("ROLLBACK")
        return conn
    except _Unusable:
        conn.close()
        raise
    except sqlite3.Error as e:
        conn.close()
        raise _Unusable(f"could not be used ({e})")


_SALVAGE_MAX = 256 * 1024 * 1024  # read into memory; a larger store is only moved aside


def _readable_copy(aside):
    """The old file as an in-memory database, its page count set to the pages that are there (a
    file cut short otherwise fails on its first read)."""
    if aside.stat().st_size > _SALVAGE_MAX:
        return None
    data = bytearray(aside.read_bytes())
    if len(data) < 100 or not data.startswith(b"SQLite format 3\0"):
        return None
    page = int.from_bytes(data[16:18], "big")
    page = 65536 if page == 1 else page
    if page >= 512:
        data[28:32] = (len(data) // page).to_bytes(4, "big")
    old = sqlite3.connect(":memory:")
    old.deserialize(bytes(data))
    return old


def _readable(aside):
    """(connection, tables) of the old file: opened as it is (its moved -wal read too), else as a
    copy whose page count fits the file; None when neither reads."""
    try:
        old = sqlite3.connect(f"file:{aside}?mode=ro", uri=True)
        try:
            return old, _tables(old)
        except sqlite3.Error:
            old.close()
    except sqlite3.Error:
        pass
    try:
        old = _readable_copy(aside)
        return (old, _tables(old)) if old is not None else None
    except (sqlite3.Error, OSError):
        return None


def _rowids(old, table):
    """The row ids of a table, as far as they can be read."""
    found = []
    try:
        for (rowid,) in old.execute(f"SELECT rowid FROM {table}"):
            found.append(rowid)
    except sqlite3.Error:
        pass  # the ids read before the damage stay
    return found


def _salvage(aside, conn):
    """Copies what can still be read of our tables in the old file, row by row so that one row
    that does not decode loses only itself; ({table: rows kept}, {table: rows that could not be read})."""
    kept: dict = {}
    lost: dict = {}
    found = _readable(aside)
    if found is None:
        return kept, lost
    old, tables = found
    try:
        for table, base in _BASE_COLUMNS.items():
            have = tables.get(table)
            if not have or any(c not in have for c in base):
                continue
            columns = [c for c in have if c in base or c in dict(_LATER_COLUMNS.get(table, ()))]
            names = ", ".join(columns)
            marks = ", ".join("?" for _ in columns)
            count = failed = 0
            for rowid in _rowids(old, table):
                try:
                    row = old.execute(f"SELECT {names} FROM {table} WHERE rowid = ?", (rowid,)).fetchone()
                except sqlite3.Error:
                    failed += 1
                    continue
                if row is not None:
                    conn.execute(f"INSERT OR IGNORE INTO {table} ({names}) VALUES ({marks})", tuple(row))
                    count += 1
            if count:
                kept[table] = count
            if failed:
                lost[table] = failed
    finally:
        old.close()
    return kept, lost


def _kept_text(kept, lost):
    text = (
        "Kept from it: " + ", ".join(f"{n} {_KEPT_NAMES[t]}" for t, n in kept.items()) + "."
        if kept
        else "Nothing could be read from it."
    )
    if lost:
        text += " Could not be read: " + ", ".join(f"{n} {_KEPT_NAMES[t]}" for t, n in lost.items()) + "."
    return text


def _recover(path, reason):
    aside = notices.move_aside(path, companions=("-wal", "-shm"))
    conn = _open(path)
    kept, lost = _salvage(aside, conn) if stat.S_ISREG(os.lstat(aside).st_mode) else ({}, {})
    message = (
        f"The sidecar's store {path.name} {reason}. It was moved to {aside} and a fresh store was made. "
        f"{_kept_text(kept, lost)} Generated bundles on disk were not touched."
    )
    notices.log(message)
    notice = {"file": str(path), "moved_to": str(aside), "reason": reason, "kept": kept, "message": message}
    notices.add(conn, dict(notice, unreadable=lost) if lost else notice)
    return conn


_lock = threading.RLock()
_conn = None


def now_ms():
    return int(time.time() * 1000)


def _connection():
    global _conn
    if _conn is None:
        path = sidecar_data_dir() / STORE_FILE
        try:
            _conn = _open(path)
        except _Unusable as e:
            _conn = _recover(path, str(e))
    return _conn


def open_now():
    """Opens (and if need be recovers) the store ahead of the first request."""
    with _lock:
        _connection()


def recovery_notices() -> list[notices.Notice]:
    with _lock:
        return notices.listed(_connection())


def add_notice(notice):
    with _lock:
        notices.add(_connection(), notice)


class _Transaction:
    """with transaction() as db: ... runs under the lock inside BEGIN IMMEDIATE / COMMIT."""

    def __enter__(self):
        _lock.acquire()
        self.db = _connection()
        self.db.execute("BEGIN IMMEDIATE")
        return self.db

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type:
                self.db.execute("ROLLBACK")
            else:
                try:
                    self.db.execute("COMMIT")
                except sqlite3.Error:
                    # A commit refused (a full disk) leaves the transaction open; the next one
                    # could not begin.
                    if self.db.in_transaction:
                        self.db.execute("ROLLBACK")
                    raise
        finally:
            _lock.release()
        return False


def transaction():
    return _Transaction()


def query(sql, args=()):
    with _lock:
        return _connection().execute(sql, args).fetchall()


def get_setting(key, default=None):
    rows = query("SELECT value FROM settings WHERE key = ?", (key,))
    return json.loads(rows[0]["value"]) if rows else default


def set_setting(key, value):
    with transaction() as db:
        db.execute(
            "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            (key, json.dumps(value)),
        )
