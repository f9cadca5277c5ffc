"""Sign-in methods: the session comes from the program's token store, shared with the sidecar."""

import json
import os
import shutil
import subprocess
import urllib.parse
from typing import Any, TypedDict

from .. import cloud, session
from ..errors import SidecarError
from ..registry import method
from .common import OkReply


class CloudUser(TypedDict):
    email: str | None
    sub: str | None


class SessionReply(TypedDict):
    # Only when signed in.
    cloud_user: CloudUser | None
    session_state: str
    # Seconds since the epoch.
    jwt_exp: float | None


class OpenedReply(TypedDict):
    opened: bool


# The console's own answer to the exchange (its jwt and exp), or {"error": why it refused}.
DesktopExchangeReply = dict[str, Any]


def _session_reply() -> SessionReply:
    state = session.session_state()
    signed_in = state["session_state"] == "signed_in"
    user: CloudUser | None = {"email": state["email"], "sub": state["sub"]} if signed_in else None
    return {"cloud_user": user, "session_state": state["session_state"], "jwt_exp": state["jwt_exp"]}


@method("auth.session")
def auth_session(params, ctx) -> SessionReply:
    return _session_reply()


@method("auth.cloud_signin")
def cloud_signin(params, ctx) -> SessionReply:
    # Sign-in itself happens in the page (browser, token or device code); this reports the result.
    reply = _session_reply()
    if reply["cloud_user"] is None:
        raise SidecarError("auth.not_signed_in")
    return reply


@method("auth.cloud_signout")
def cloud_signout(params, ctx) -> OkReply:
    session.clear_token()
    return {"ok": True}


@method("auth.logout")
def logout(params, ctx) -> OkReply:
    session.clear_token()
    return {"ok": True}


@method("auth.clear_jwt")
def clear_jwt(params, ctx) -> OkReply:
    session.clear_token()
    return {"ok": True}


@method("auth.login")
def login(params, ctx) -> SessionReply:
    email, password = params.text("email"), params.text("password")
    status, reply = cloud.request("POST", "/api/auth/login", {"email": email, "password": password})
    if not 200 <= status < 300 or not isinstance(reply, dict) or not isinstance(reply.get("jwt"), str):
        raise SidecarError("auth.login_failed", {"status": status})
    token = {"jwt": reply["jwt"], "exp": reply.get("exp")}
    session.write_token(json.dumps(token, separators=(",", ":")))
    return _session_reply()


@method("auth.complete_desktop_exchange")
def complete_desktop_exchange(params, ctx) -> DesktopExchangeReply:
    code, verifier = params.text("code"), params.text("verifier")
    status, reply = cloud.request("POST", "/api/auth/desktop/exchange", {"code": code, "verifier": verifier})
    if 200 <= status < 300 and isinstance(reply, dict):
        return reply
    # The page shows a refused exchange from the reply's `error`.
    error = reply.get("error") if isinstance(reply, dict) else None
    return {"error": error if isinstance(error, str) else f"exchange refused (HTTP {status})"}


@method("auth.open_signin_url")
def open_signin_url(params, ctx) -> OpenedReply:
    url = params.text("url")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise SidecarError("auth.invalid_url", {"reason": "only http and https addresses are opened"})
    opener = os.environ.get("CORVANE_OPENER") or shutil.which("xdg-open")
    if not opener:
        raise SidecarError("auth.no_opener")
    try:
        subprocess.Popen(
            [opener, url],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
    except OSError as e:
        raise SidecarError("auth.open_failed", {"reason": str(e)})
    return {"opened": True}
