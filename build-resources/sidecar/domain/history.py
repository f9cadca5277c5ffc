"""The history of generations: one record per bundle generated here, picked up or synced, with
the text of the files it was generated with."""

import datetime
import difflib
import json
import os
import re
from typing import Any, TypedDict

from .. import engines, store
from ..errors import SidecarError
from ..params import text_list

RETENTION_KEY = "history.retention"
RECORD_KEYS = (
    "generation_id",
    "user_sub",
    "generator_type",
    "db_kind",
    "table_selections",
    "status",
    "error_code",
    "error_message",
    "created_at",
    "cloud_s3_key",
    "source",
    "local_path",
    "picked_up_at",
    "synced_at",
    "display_name",
    "generation_hash",
    "inputs_hash",
    "custom_query",
    "selected_columns",
    "endpoint_name",
    "bundle_name",
    "selected_schemas",
    "selected_language",
    "options",
    "db_config_sanitized",
)

# A generation's record as kept: every key of RECORD_KEYS (null where it does not apply) and those
# a later step adds (the artifact's path, published, the cloud's ids); records of older builds may
# lack some.
HistoryRecord = dict[str, Any]


class HistoryPage(TypedDict):
    # The newest first.
    items: list[HistoryRecord]
    total: int
    page: int
    limit: int
    # The next page's number as text, null on the last.
    next_cursor: str | None
    server_time: str


class HistoryDiff(TypedDict):
    generation_id: str
    summary: str
    # {path: unified diff} of the files changed since generation.
    files: dict[str, str]


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def retention():
    return store.get_setting(RETENTION_KEY, "forever")


def _cutoff(value):
    match = re.fullmatch(r"(\d+)d", value or "")
    if not match:
        return None
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=int(match.group(1)))
    return when.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def apply_retention(value=None):
    cutoff = _cutoff(value if value is not None else retention())
    if cutoff is None:
        return 0
    with store.transaction() as db:
        gone = [
            r["generation_id"] for r in db.execute("SELECT generation_id FROM history WHERE created_at < ?", (cutoff,))
        ]
        for gen_id in gone:
            _delete(db, gen_id)
    return len(gone)


def _delete(db, gen_id):
    db.execute("DELETE FROM generated_files WHERE generation_id = ?", (gen_id,))
    return db.execute("DELETE FROM history WHERE generation_id = ?", (gen_id,)).rowcount


def clear_all():
    with store.transaction() as db:
        db.execute("DELETE FROM generated_files")
        return db.execute("DELETE FROM history").rowcount


def record(entry, files=None):
    """Stores a history record (every key of RECORD_KEYS present) and the generated files' text."""
    full = {k: entry.get(k) for k in RECORD_KEYS}
    full.update({k: v for k, v in entry.items() if k not in full})
    with store.transaction() as db:
        db.execute(
            "INSERT INTO history (generation_id, cloud_generation_id, created_at, record) VALUES (?, ?, ?, ?)"
            " ON CONFLICT(generation_id) DO UPDATE SET cloud_generation_id = excluded.cloud_generation_id,"
            " created_at = excluded.created_at, record = excluded.record",
            (full["generation_id"], full.get("cloud_generation_id"), full["created_at"], json.dumps(full)),
        )
        for path, content in (files or {}).items():
            db.execute(
                "INSERT OR REPLACE INTO generated_files (generation_id, path, content) VALUES (?, ?, ?)",
                (full["generation_id"], path, content),
            )
    return full


def get_record(gen_id) -> HistoryRecord:
    rows = store.query("SELECT record FROM history WHERE generation_id = ?", (gen_id,))
    if not rows:
        raise SidecarError("history.not_found", {"generation_id": gen_id})
    return json.loads(rows[0]["record"])


def generated_files(gen_id):
    rows = store.query("SELECT path, content FROM generated_files WHERE generation_id = ? ORDER BY path", (gen_id,))
    return {r["path"]: r["content"] for r in rows}


# The history filter may name engines by an alias ("postgresql"); records hold the engine ids of
# the connection.
def _engine_id(kind):
    return engines.engine_id(kind)


def _matches(rec, params):
    q = params.get("q")
    if isinstance(q, str) and q.strip():
        needle = q.strip().lower()
        hay = " ".join(
            str(rec.get(k) or "")
            for k in (
                "generation_id",
                "table_selections",
                "error_code",
                "error_message",
                "display_name",
                "bundle_name",
                "custom_query",
                "endpoint_name",
                "generator_type",
                "db_kind",
            )
        )
        if needle not in hay.lower():
            return False
    for key, field in (
        ("generator_types", "generator_type"),
        ("db_kinds", "db_kind"),
        ("statuses", "status"),
        ("sources", "source"),
    ):
        wanted = text_list(params.get(key))
        value = rec.get(field)
        if field == "db_kind":
            wanted, value = [_engine_id(k) for k in wanted], _engine_id(value)
        if wanted and value not in wanted:
            return False
    after, before = params.get("after"), params.get("before")
    if isinstance(after, str) and after and (rec.get("created_at") or "") <= after:
        return False
    if isinstance(before, str) and before and (rec.get("created_at") or "") >= before:
        return False
    return True


def list_page(filters, page, limit) -> HistoryPage:
    """One page of the records that match `filters`, the newest first."""
    apply_retention()
    rows = store.query("SELECT record FROM history ORDER BY created_at DESC, generation_id")
    matching = [rec for rec in (json.loads(r["record"]) for r in rows) if _matches(rec, filters)]
    start = (page - 1) * limit
    items = matching[start : start + limit]
    more = start + limit < len(matching)
    return {
        "items": items,
        "total": len(matching),
        "page": page,
        "limit": limit,
        "next_cursor": str(page + 1) if more else None,
        "server_time": now_iso(),
    }


def delete(gen_id):
    with store.transaction() as db:
        removed = _delete(db, gen_id)
    if not removed:
        raise SidecarError("history.not_found", {"generation_id": gen_id})


def find_by_cloud_id(gen_id) -> HistoryRecord | None:
    """The record picked up or published under that cloud id (or generated with it), or None."""
    rows = store.query(
        "SELECT record FROM history WHERE cloud_generation_id = ? OR generation_id = ? "
        "ORDER BY cloud_generation_id = ? DESC LIMIT 1",
        (gen_id, gen_id, gen_id),
    )
    if not rows:
        return None
    rec = json.loads(rows[0]["record"])
    rec["published"] = bool(rec.get("published"))
    return rec


def diff(gen_id) -> HistoryDiff:
    """The changes of the bundle's files since generation, as unified diffs by path."""
    rec = get_record(gen_id)
    original = generated_files(gen_id)
    root = rec.get("local_path")
    if not root or not os.path.isdir(root):
        raise SidecarError("history.bundle_missing", {"generation_id": gen_id, "local_path": root})
    current: dict = {}
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            if rel.startswith("__pycache__/") or "/__pycache__/" in rel:
                continue
            try:
                with open(full, encoding="utf-8") as f:
                    current[rel] = f.read()
            except (OSError, UnicodeDecodeError):
                current[rel] = None
    files = {}
    for rel in sorted(set(original) | set(current)):
        before, after = original.get(rel), current.get(rel)
        if before == after:
            continue
        diff = difflib.unified_diff(
            (before or "").splitlines(keepends=True),
            (after or "").splitlines(keepends=True),
            fromfile=f"a/{rel}" if before is not None else "/dev/null",
            tofile=f"b/{rel}" if after is not None else "/dev/null",
        )
        files[rel] = "".join(diff) or "(binary or unreadable file changed)"
    summary = "No differences found." if not files else f"{len(files)} file(s) changed since generation"
    return {"generation_id": gen_id, "summary": summary, "files": files}
