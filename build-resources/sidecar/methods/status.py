"""The status snapshot the page polls: session state, cloud reachability, console address."""

import os

from .. import notices, store
from ..domain import database
from ..registry import method

try:
    from ..session import session_state
except ImportError:  # no cloud session module in this build
    session_state = None  # type: ignore[assignment]


def velloc_url():
    return os.environ.get("CORVANE_VELLOC_URL") or None


def _auth():
    if session_state is not None:
        try:
            state = session_state()
            if isinstance(state, dict):
                return state
        except Exception as e:  # a broken session module must not hide the snapshot
            return {"session_state": "not_signed_in", "error": str(e)}
    return {"session_state": "not_signed_in", "jwt_exp": None, "email": None, "sub": None}


@method("status.snapshot")
def snapshot(params, ctx):
    notices.data_files_checked.wait()
    auth = _auth()
    signed_in = auth.get("session_state") not in (None, "not_signed_in", "expired", "revoked")
    user = {"email": auth.get("email"), "sub": auth.get("sub")} if signed_in else None
    return {
        "auth": auth,
        "is_cloud_signed_in": signed_in,
        "cloud_user": user,
        # Nothing here talks to the cloud, so it is only "online" when a console is configured.
        "online": velloc_url() is not None,
        "last_sync_at": store.get_setting("history.last_sync_at"),
        "velloc_url": velloc_url(),
        "database": database.status(),
        "pid": os.getpid(),
        # Files of the data folder that were found damaged and moved aside, newest last.
        "notices": store.recovery_notices(),
    }
