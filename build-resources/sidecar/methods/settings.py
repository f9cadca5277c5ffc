"""The history's retention setting and clearing the whole history."""

import re
from typing import NotRequired, TypedDict

from .. import store
from ..domain import history
from ..errors import SidecarError
from ..registry import method

_FORM = re.compile(r"^(forever|\d{1,5}d)$")


class RetentionReply(TypedDict):
    # "forever" or "<days>d"
    retention: str
    # How many records the new setting removed.
    pruned: NotRequired[int]


class ClearedReply(TypedDict):
    # How many records were removed.
    cleared: int


@method("settings.get_retention")
def get_retention(params, ctx) -> RetentionReply:
    return {"retention": history.retention()}


@method("settings.set_retention")
def set_retention(params, ctx) -> RetentionReply:
    value = params.get("retention")
    if not isinstance(value, str) or not _FORM.match(value):
        raise SidecarError("settings.invalid_retention", {"retention": value, "expected": "forever or <days>d"})
    store.set_setting(history.RETENTION_KEY, value)
    pruned = history.apply_retention(value)
    return {"retention": value, "pruned": pruned}


@method("settings.clear_history")
def clear_history(params, ctx) -> ClearedReply:
    return {"cleared": history.clear_all()}
