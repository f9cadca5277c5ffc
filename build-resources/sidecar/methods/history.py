"""History methods over the records of domain/history.py."""

from typing import TypedDict

from .. import cloud, store
from ..domain import history
from ..domain.history import HistoryDiff, HistoryPage, HistoryRecord
from ..errors import SidecarError
from ..params import is_int
from ..registry import method


class HistoryDeletedReply(TypedDict):
    deleted: bool
    generation_id: str


class HistorySyncReply(TypedDict):
    synced: bool
    synced_count: int
    # When the history was last synced, "" when never.
    last_sync_at: str
    # Why nothing was exchanged.
    reason: str


def _gen_id(params, key):
    return params.text(key, nonempty=True, error=lambda v: SidecarError("history.not_found", {"generation_id": v}))


def _positive(value, default, most=None):
    if not is_int(value) or value < 1:
        return default
    return min(value, most) if most else value


@method("history.list")
def list_history(params, ctx) -> HistoryPage:
    page = _positive(params.get("page"), 1)
    limit = _positive(params.get("limit"), 100, 1000)
    return history.list_page(params, page, limit)


@method("history.get")
def get(params, ctx) -> HistoryRecord:
    return history.get_record(_gen_id(params, "gen_id"))


@method("history.delete")
def delete(params, ctx) -> HistoryDeletedReply:
    gen_id = _gen_id(params, "gen_id")
    history.delete(gen_id)
    # The bundle folder stays: a server may still run from it and the user may have copied it.
    return {"deleted": True, "generation_id": gen_id}


@method("history.find_by_cloud_gen_id")
def find_by_cloud_gen_id(params, ctx) -> HistoryRecord | None:
    return history.find_by_cloud_id(_gen_id(params, "generation_id"))


@method("history.sync")
def sync(params, ctx) -> HistorySyncReply:
    # Syncing needs the cloud console ("velloc.not_configured" without one). This build keeps the
    # local history as it is and reports that nothing was exchanged.
    cloud.base_url()
    return {
        "synced": False,
        "synced_count": 0,
        "last_sync_at": store.get_setting("history.last_sync_at") or "",
        "reason": "syncing with the cloud console is not available in this build",
    }


@method("history.diff_generated")
def diff_generated(params, ctx) -> HistoryDiff:
    return history.diff(_gen_id(params, "generation_id"))
