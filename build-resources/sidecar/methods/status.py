"""The status snapshot the page polls: session state, cloud reachability, console address."""

import os
from typing import TypedDict

from .. import notices, store
from ..domain import database
from ..domain.database import DatabaseStatus
from ..notices import Notice
from ..registry import method
from ..session import SessionState, session_state
from .auth import CloudUser


class StatusSnapshot(TypedDict):
    auth: SessionState
    is_cloud_signed_in: bool
    # Only when signed in.
    cloud_user: CloudUser | None
    # Nothing here talks to the cloud, so it is only "online" when a console is configured.
    online: bool
    last_sync_at: str | None
    velloc_url: str | None
    database: DatabaseStatus
    pid: int
    # Files of the data folder that were found damaged and moved aside, newest last.
    notices: list[Notice]


def velloc_url():
    return os.environ.get("CORVANE_VELLOC_URL") or None


def _auth() -> SessionState:
    try:
        return session_state()
    except Exception as e:  # a broken token store must not hide the snapshot
        return {"session_state": "not_signed_in", "jwt_exp": None, "email": None, "sub": None, "error": str(e)}


@method("status.snapshot")
def snapshot(params, ctx) -> StatusSnapshot:
    notices.data_files_checked.wait()
    auth = _auth()
    signed_in = auth["session_state"] not in ("not_signed_in", "expired", "revoked")
    user: CloudUser | None = {"email": auth["email"], "sub": auth["sub"]} if signed_in else None
    return {
        "auth": auth,
        "is_cloud_signed_in": signed_in,
        "cloud_user": user,
        "online": velloc_url() is not None,
        "last_sync_at": store.get_setting("history.last_sync_at"),
        "velloc_url": velloc_url(),
        "database": database.status(),
        "pid": os.getpid(),
        "notices": store.recovery_notices(),
    }
