"""The page's cached table listings, keyed by the connection it was read from."""

import json
from typing import Any, NotRequired, TypedDict

from .. import store
from ..errors import SidecarError
from ..registry import method
from .common import OkReply


class CachedReply(TypedDict):
    hit: bool
    # What the page put there (its tables and schemas), null without a hit.
    data: dict[str, Any] | None
    # Milliseconds since the epoch.
    cached_at: NotRequired[int]


class InvalidatedReply(OkReply):
    # Whether there was an entry.
    removed: bool


_KEY_FIELDS = ("host", "port", "database", "username")


def _key(params):
    if not params.is_object:
        raise SidecarError("schema_cache.invalid_key", {"expected": list(_KEY_FIELDS)})
    # The port arrives as text or as a number; both name the same connection.
    return json.dumps({f: "" if params.get(f) is None else str(params.get(f)) for f in _KEY_FIELDS}, sort_keys=True)


@method("schema_cache.get")
def get(params, ctx) -> CachedReply:
    rows = store.query("SELECT data, updated_at FROM schema_cache WHERE cache_key = ?", (_key(params),))
    if not rows:
        return {"hit": False, "data": None}
    return {"hit": True, "data": json.loads(rows[0]["data"]), "cached_at": rows[0]["updated_at"]}


@method("schema_cache.put")
def put(params, ctx) -> OkReply:
    key = _key(params)
    data = params.get("data")
    if not isinstance(data, dict):
        raise SidecarError("schema_cache.invalid_data", {"reason": "data must be an object with tables and schemas"})
    with store.transaction() as db:
        db.execute(
            "INSERT INTO schema_cache (cache_key, data, updated_at) VALUES (?, ?, ?)"
            " ON CONFLICT(cache_key) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at",
            (key, json.dumps(data), store.now_ms()),
        )
    return {"ok": True}


@method("schema_cache.invalidate")
def invalidate(params, ctx) -> InvalidatedReply:
    key = _key(params)
    with store.transaction() as db:
        removed = db.execute("DELETE FROM schema_cache WHERE cache_key = ?", (key,)).rowcount
    return {"ok": True, "removed": removed > 0}
