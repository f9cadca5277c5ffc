"""Wizard drafts: revisions per owner, a trash purged after 30 days, at most 50 live drafts."""

import json
import os

from .. import store
from ..errors import SidecarError
from ..registry import method

DRAFT_CAP = 50
# Tests shorten the trash's life through the environment instead of waiting for it.
TRASH_TTL_MS = int(os.environ.get("CORVANE_DRAFTS_TRASH_TTL_MS", str(30 * 24 * 3600 * 1000)))


def _owner(params):
    return params.optional_text("owner_sub", "local-only")


def _record(row):
    return {
        "draft_id": row["draft_id"],
        "owner_sub": row["owner_sub"],
        "name": row["name"],
        "state": json.loads(row["state"]) if row["state"] is not None else None,
        "revision": row["revision"],
        "base_revision": row["base_revision"],
        "last_step": row["last_step"],
        "created_at": row["created_at"],
        "updated_at": row["updated_at"],
        "deleted_at": row["deleted_at"],
    }


def _purge(db):
    db.execute(
        "DELETE FROM drafts WHERE deleted_at IS NOT NULL AND deleted_at <= ?", (store.now_ms() - TRASH_TTL_MS,)
    )


def _draft_id(params):
    return params.text("draft_id", nonempty=True, error=lambda v: SidecarError("drafts.not_found", {"draft_id": v}))


def _fetch(db, owner, draft_id):
    row = db.execute("SELECT * FROM drafts WHERE owner_sub = ? AND draft_id = ?", (owner, draft_id)).fetchone()
    if row is None:
        raise SidecarError("drafts.not_found", {"draft_id": draft_id, "owner_sub": owner})
    return row


def _int(value, default):
    return value if isinstance(value, int) and not isinstance(value, bool) else default


def _changed_at(row, column):
    """The revision at which the draft's state or name last changed (a store from before these
    were kept says: at its current revision)."""
    value = row[column]
    return value if isinstance(value, int) else row["revision"]


def _conflict(row, base):
    return SidecarError(
        "drafts.sync_conflict", {"draft_id": row["draft_id"], "current_revision": row["revision"], "base_revision": base}
    )


def _merge(row, params, state):
    """(state, name) of a save onto the stored row. A save built on an older revision still lands
    when the part it changes was not changed since: an autosave crossing a rename keeps the new
    name, a rename (which carries the state it read) crossing an autosave keeps the new state."""
    name = params.get("name") if isinstance(params.get("name"), str) else row["name"]
    base = params.get("base_revision")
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
    kept_live = db.execute(
        "SELECT 1 FROM drafts WHERE owner_sub = ? AND draft_id = ? AND deleted_at IS NULL", (owner, keep)
    ).fetchone() is not None
    over = len(live) + (1 if kept_live else 0) - DRAFT_CAP
    if over <= 0:
        return None
    now = store.now_ms()
    for r in live[:over]:
        db.execute("UPDATE drafts SET deleted_at = ? WHERE owner_sub = ? AND draft_id = ?", (now, owner, r["draft_id"]))
    return live[0]["draft_id"]


@method("drafts.save")
def save(params, ctx):
    draft_id = params.text("draft_id", nonempty=True, error=lambda _: SidecarError(
        "drafts.save_failed", {"reason": "a draft needs a non-empty text draft_id"}))
    owner = _owner(params)
    now = store.now_ms()
    with store.transaction() as db:
        _purge(db)
        row = db.execute("SELECT * FROM drafts WHERE owner_sub = ? AND draft_id = ?", (owner, draft_id)).fetchone()
        state = json.dumps(params.get("state"))
        last_step = _int(params.get("last_step"), 0)
        if row is None:
            name = params.get("name") if isinstance(params.get("name"), str) else "Untitled draft"
            revision = max(_int(params.get("revision"), 1), 1)
            db.execute(
                "INSERT INTO drafts (owner_sub, draft_id, name, state, revision, base_revision, last_step,"
                " created_at, updated_at, deleted_at, state_revision, name_revision)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
                (owner, draft_id, name, state, revision, _int(params.get("base_revision"), 0), last_step, now, now,
                 revision, revision),
            )
        else:
            state, name = _merge(row, params, state)
            revision = row["revision"] + 1
            db.execute(
                "UPDATE drafts SET name = ?, state = ?, revision = ?, base_revision = ?, last_step = ?,"
                " updated_at = ?, state_revision = ?, prior_state = ?, name_revision = ?, prior_name = ?"
                " WHERE owner_sub = ? AND draft_id = ?",
                (name, state, revision, row["revision"], last_step, now, *_moved(row, "state", state, revision),
                 *_moved(row, "name", name, revision), owner, draft_id),
            )
        evicted = _evict_over_cap(db, owner, draft_id)
        out = _record(_fetch(db, owner, draft_id))
    if evicted is not None:
        out["_evicted_draft_id"] = evicted
    return out


@method("drafts.get")
def get(params, ctx):
    with store.transaction() as db:
        _purge(db)
        return _record(_fetch(db, _owner(params), _draft_id(params)))


@method("drafts.list")
def list_drafts(params, ctx):
    owner = _owner(params)
    with store.transaction() as db:
        _purge(db)
        rows = db.execute(
            "SELECT * FROM drafts WHERE owner_sub = ? ORDER BY updated_at DESC, created_at DESC", (owner,)
        ).fetchall()
    # The page takes live drafts and the trash from one list, so trashed drafts are always listed
    # (with deleted_at set), whatever include_deleted says.
    return {"drafts": [_record(r) for r in rows], "owner_sub": owner}


def _set_deleted(params, deleted_at):
    owner = _owner(params)
    draft_id = _draft_id(params)
    with store.transaction() as db:
        _purge(db)
        _fetch(db, owner, draft_id)
        db.execute(
            "UPDATE drafts SET deleted_at = ? WHERE owner_sub = ? AND draft_id = ?", (deleted_at, owner, draft_id)
        )
    return {"ok": True, "draft_id": draft_id, "deleted_at": deleted_at}


@method("drafts.delete")
def delete(params, ctx):
    return _set_deleted(params, store.now_ms())


@method("drafts.restore")
def restore(params, ctx):
    return _set_deleted(params, None)
