"""The sidecar's own SQLite database: drafts, history, generated files, schema cache, settings.

One connection shared by the request threads, serialised by a lock; every write commits at once so
nothing is lost when the process is killed.
"""

import json
import sqlite3
import threading
import time

from .paths import sidecar_data_dir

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


_lock = threading.RLock()
_conn = None


def now_ms():
    return int(time.time() * 1000)


def _connection():
    global _conn
    if _conn is None:
        path = sidecar_data_dir() / "sidecar.sqlite3"
        conn = sqlite3.connect(str(path), check_same_thread=False, isolation_level=None)
        conn.row_factory = sqlite3.Row
        conn.execute("PRAGMA journal_mode=WAL")
        # With WAL a commit survives a killed process without waiting for the disk on each save.
        conn.execute("PRAGMA synchronous=NORMAL")
        conn.execute("PRAGMA busy_timeout=5000")
        conn.executescript(_SCHEMA)
        _add_missing_columns(conn)
        _conn = conn
    return _conn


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
