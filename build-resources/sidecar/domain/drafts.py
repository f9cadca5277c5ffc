"""Wizard drafts: revisions per owner, a trash purged after 30 days, at most 50 live drafts.

A list answers in one frame whatever the drafts weigh: a draft's state comes whole while it is
small and the list's budget lasts, else as a summary of the fields the lists show (with
state_omitted set), its body through get(). A save larger than a frame can carry is refused."""

import json
import os
import sqlite3
from typing import Any, NotRequired, TypedDict, cast

from .. import store
from ..errors import SidecarError
from ..params import is_int

DRAFT_CAP = 50
MAX_STATE_BYTES = 6 * 1024 * 1024  # a draft's state as stored: its get() still fits a frame line
MAX_NAME_CHARS = 1000
LIST_STATE_BYTES = 64 * 1024  # a state larger than this is listed as its summary
LIST_BUDGET_BYTES = 2 * 1024 * 1024  # whole states in one list, the newest first
LIST_MAX_BYTES = 6 * 1024 * 1024  # the states and summaries of one list
_SUMMARY_TEXT = 256
_SUMMARY_ITEMS = 50
# Tests shorten the trash's life through the environment instead of waiting for it.
TRASH_TTL_MS = int(os.environ.get("CORVANE_DRAFTS_TRASH_TTL_MS", str(30 * 24 * 3600 * 1000)))


class DraftRecord(TypedDict):
    draft_id: str
    owner_sub: str
    name: str | None
    # The wizard's state as the page saved it; in a list, a large one's summary.
    state: Any
    revision: int
    base_revision: int
    last_step: int
    # Milliseconds since the epoch.
    created_at: int
    updated_at: int
    # When it went to the trash, else null.
    deleted_at: int | None
    # The list carries only a summary of a large state: the body comes through drafts.get.
    state_omitted: NotRequired[bool]
    state_bytes: NotRequired[int]


class SavedDraft(DraftRecord):
    # A draft moved to the trash to keep the live ones within the cap.
    _evicted_draft_id: NotRequired[str]


def _record(row, state=True) -> DraftRecord:
    return {
        "draft_id": row["draft_id"],
        "owner_sub": row["owner_sub"],
        "name": row["name"],
        "state": json.loads(row["state"]) if state and row["state"] is not None else None,
        "revision": row["revision"],
        "base_revision": row["base_revision"],
        "last_step": row["last_step"],
        "created_at": row["created_at"],
        "updated_at": row["updated_at"],
        "deleted_at": row["deleted_at"],
    }


def _short(value):
    if isinstance(value, str):
        return value[:_SUMMARY_TEXT]
    if isinstance(value, list):
        return [v[:_SUMMARY_TEXT] for v in value[:_SUMMARY_ITEMS] if isinstance(v, str)]
    return value if isinstance(value, (bool, int, float)) or value is None else None


def _summary(state):
    """The fields of a state that the draft lists show, each bounded."""
    if not isinstance(state, dict):
        return {}
    shown = ("selectedDb", "selectedTables", "selectedSchemas", "selectedApiType", "selectedLanguage", "bundleName")
    summary = {k: _short(state[k]) for k in (*shown, "generated", "currentStep") if k in state}
    config = state.get("dbConfig")
    if isinstance(config, dict):
        summary["dbConfig"] = {k: _short(config[k]) for k in ("host", "database", "username", "useSsl") if k in config}
    return summary


def _listed(rows) -> list[DraftRecord]:
    budget, total, out = LIST_BUDGET_BYTES, 0, []
    for row in rows:
        size = len(row["state"] or "")
        if size <= LIST_STATE_BYTES and size <= budget:
            budget -= size
            total += size
            out.append(_record(row))
            continue
        record = _record(row, state=False)
        # Past the list's limit even summaries are left out: thousands of drafts still fit.
        record["state"] = _summary(json.loads(row["state"])) if total < LIST_MAX_BYTES else {}
        record["state_omitted"] = True
        record["state_bytes"] = size
        total += len(json.dumps(record))
        out.append(record)
    return out


def _check_size(draft_id, state, name):
    if len(state) > MAX_STATE_BYTES:
        raise SidecarError(
            "drafts.save_failed",
            {
                "draft_id": draft_id,
                "reason": f"the draft's state is {len(state)} bytes; a draft holds at most {MAX_STATE_BYTES}",
                "bytes": len(state),
                "limit": MAX_STATE_BYTES,
            },
        )
    if isinstance(name, str) and len(name) > MAX_NAME_CHARS:
        raise SidecarError(
            "drafts.save_failed",
            {"draft_id": draft_id, "reason": f"a draft's name has at most {MAX_NAME_CHARS} characters"},
        )


def _purge(db):
    db.execute("DELETE FROM drafts WHERE deleted_at IS NOT NULL AND deleted_at <= ?", (store.now_ms() - TRASH_TTL_MS,))


def _fetch(db, owner, draft_id):
    row = db.execute("SELECT * FROM drafts WHERE owner_sub = ? AND draft_id = ?", (owner, draft_id)).fetchone()
    if row is None:
        raise SidecarError("drafts.not_found", {"draft_id": draft_id, "owner_sub": owner})
    return row


def _int(value, default):
    return value if is_int(value) else default


def _changed_at(row, column):
    """The revision at which the draft's state or name last changed (a store from before these
    were kept says: at its current revision)."""
    value = row[column]
    return value if isinstance(value, int) else row["revision"]


def _conflict(row, base):
    return SidecarError(
        "drafts.sync_conflict",
        {"draft_id": row["draft_id"], "current_revision": row["revision"], "base_revision": base},
    )


def _merge(row, fields, state):
    """(state, name) of a save onto the stored row. A save built on an older revision still lands
    when the part it changes was not changed since: an autosave crossing a rename keeps the new
    name, a rename (which carries the state it read) crossing an autosave keeps the new state."""
    name = fields.get("name") if isinstance(fields.get("name"), str) else row["name"]
    base = fields.get("base_revision")
    if not isinstance(base, int) or isinstance(base, bool) or base == row["revision"]:
        return state, name
    merged, changed = {}, False
    for part, value in (("state", state), ("name", name)):
        # A value the row held just before its last change is what this save read, not a change.
        changes = value not in (row[part], row[f"prior_{part}"])
        if base > row["revision"] or (changes and _changed_at(row, f"{part}_revision") > base):
            raise _conflict(row, base)
        merged[part] = value if changes else row[part]
        changed = changed or changes
    if not changed:
        # An outdated save that changes nothing is no rename or autosave: it is refused as before.
        raise _conflict(row, base)
    return merged["state"], merged["name"]


def _moved(row, part, value, revision):
    """(changed-at revision, prior value) of a part after a save that sets it to `value`."""
    if value == row[part]:
        return _changed_at(row, f"{part}_revision"), row[f"prior_{part}"]
    return revision, row[part]


def _evict_over_cap(db, owner, keep):
    """Moves the oldest live drafts other than `keep` to the trash until at most DRAFT_CAP are live;
    returns the first one moved, or None."""
    live = db.execute(
        "SELECT draft_id FROM drafts WHERE owner_sub = ? AND deleted_at IS NULL AND draft_id != ?"
        " ORDER BY updated_at ASC, created_at ASC",
        (owner, keep),
    ).fetchall()
    kept_live = (
        db.execute(
            "SELECT 1 FROM drafts WHERE owner_sub = ? AND draft_id = ? AND deleted_at IS NULL", (owner, keep)
        ).fetchone()
        is not None
    )
    over = len(live) + (1 if kept_live else 0) - DRAFT_CAP
    if over <= 0:
        return None
    now = store.now_ms()
    for r in live[:over]:
        db.execute("UPDATE drafts SET deleted_at = ? WHERE owner_sub = ? AND draft_id = ?", (now, owner, r["draft_id"]))
    return live[0]["draft_id"]


def save(owner, draft_id, fields) -> SavedDraft:
    """Creates or updates a draft from a save's `fields` (state, name, revisions, last step)."""
    try:
        return _save(owner, draft_id, fields)
    except sqlite3.Error as e:
        # A full disk or a locked file: the last saved revision stays, and the user sees why.
        raise SidecarError("drafts.save_failed", {"draft_id": draft_id, "reason": str(e)}) from e


def _save(owner, draft_id, fields) -> SavedDraft:
    now = store.now_ms()
    with store.transaction() as db:
        _purge(db)
        row = db.execute("SELECT * FROM drafts WHERE owner_sub = ? AND draft_id = ?", (owner, draft_id)).fetchone()
        state = json.dumps(fields.get("state"))
        _check_size(draft_id, state, fields.get("name"))
        last_step = _int(fields.get("last_step"), 0)
        if row is None:
            name = fields.get("name") if isinstance(fields.get("name"), str) else "Untitled draft"
            revision = max(_int(fields.get("revision"), 1), 1)
            db.execute(
                "INSERT INTO drafts (owner_sub, draft_id, name, state, revision, base_revision, last_step,"
                " created_at, updated_at, deleted_at, state_revision, name_revision)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
                (
                    owner,
                    draft_id,
                    name,
                    state,
                    revision,
                    _int(fields.get("base_revision"), 0),
                    last_step,
                    now,
                    now,
                    revision,
                    revision,
                ),
            )
        else:
            state, name = _merge(row, fields, state)
            revision = row["revision"] + 1
            db.execute(
                "UPDATE drafts SET name = ?, state = ?, revision = ?, base_revision = ?, last_step = ?,"
                " updated_at = ?, state_revision = ?, prior_state = ?, name_revision = ?, prior_name = ?"
                " WHERE owner_sub = ? AND draft_id = ?",
                (
                    name,
                    state,
                    revision,
                    row["revision"],
                    last_step,
                    now,
                    *_moved(row, "state", state, revision),
                    *_moved(row, "name", name, revision),
                    owner,
                    draft_id,
                ),
            )
        evicted = _evict_over_cap(db, owner, draft_id)
        # The record, and the eviction below when there was one.
        out = cast(SavedDraft, _record(_fetch(db, owner, draft_id)))
    if evicted is not None:
        out["_evicted_draft_id"] = evicted
    return out


def get(owner, draft_id) -> DraftRecord:
    with store.transaction() as db:
        _purge(db)
        return _record(_fetch(db, owner, draft_id))


def list_for(owner) -> list[DraftRecord]:
    """The owner's drafts, trashed ones included."""
    with store.transaction() as db:
        _purge(db)
        rows = db.execute(
            "SELECT * FROM drafts WHERE owner_sub = ? ORDER BY updated_at DESC, created_at DESC", (owner,)
        ).fetchall()
    return _listed(rows)


def set_deleted(owner, draft_id, deleted_at):
    """Moves the draft to the trash (a time) or back (None)."""
    with store.transaction() as db:
        _purge(db)
        _fetch(db, owner, draft_id)
        db.execute(
            "UPDATE drafts SET deleted_at = ? WHERE owner_sub = ? AND draft_id = ?", (deleted_at, owner, draft_id)
        )
