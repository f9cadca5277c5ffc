"""Wizard draft methods over domain/drafts.py."""

from typing import TypedDict

from .. import store
from ..domain import drafts
from ..domain.drafts import DraftRecord, SavedDraft
from ..errors import SidecarError
from ..registry import method


class DraftsReply(TypedDict):
    # Trashed drafts too, with deleted_at set.
    drafts: list[DraftRecord]
    owner_sub: str


class DraftDeletedReply(TypedDict):
    ok: bool
    draft_id: str
    # When it went to the trash; null once restored.
    deleted_at: int | None


def _owner(params):
    return params.optional_text("owner_sub", "local-only")


def _draft_id(params):
    return params.text("draft_id", nonempty=True, error=lambda v: SidecarError("drafts.not_found", {"draft_id": v}))


@method("drafts.save")
def save(params, ctx) -> SavedDraft:
    draft_id = params.text(
        "draft_id",
        nonempty=True,
        error=lambda _: SidecarError("drafts.save_failed", {"reason": "a draft needs a non-empty text draft_id"}),
    )
    return drafts.save(_owner(params), draft_id, params)


@method("drafts.get")
def get(params, ctx) -> DraftRecord:
    return drafts.get(_owner(params), _draft_id(params))


@method("drafts.list")
def list_drafts(params, ctx) -> DraftsReply:
    owner = _owner(params)
    # The page takes live drafts and the trash from one list, so trashed drafts are always listed
    # (with deleted_at set), whatever include_deleted says.
    return {"drafts": drafts.list_for(owner), "owner_sub": owner}


def _set_deleted(params, deleted_at) -> DraftDeletedReply:
    draft_id = _draft_id(params)
    drafts.set_deleted(_owner(params), draft_id, deleted_at)
    return {"ok": True, "draft_id": draft_id, "deleted_at": deleted_at}


@method("drafts.delete")
def delete(params, ctx) -> DraftDeletedReply:
    return _set_deleted(params, store.now_ms())


@method("drafts.restore")
def restore(params, ctx) -> DraftDeletedReply:
    return _set_deleted(params, None)
