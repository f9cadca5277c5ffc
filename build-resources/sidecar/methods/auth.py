"""Sign-in methods: the session comes from the program's token store, shared with the sidecar."""

import json
import os
import shutil
import subprocess
import urllib.parse

from .. import cloud, session
from ..errors import SidecarError
from ..registry import method


def _session_reply():
    state = session.session_state()
    signed_in = state.get("session_state") == "signed_in"
    user = {"email": state.get("email"), "sub": state.get("sub")} if signed_in else None
    return {"cloud_user": user, "session_state": state.get("session_state"), "jwt_exp": state.get("jwt_exp")}


@method("auth.session")
def auth_session(params, ctx):
    return _session_reply()


@method("auth.cloud_signin")
def cloud_signin(params, ctx):
    # Sign-in itself happens in the page (browser, token or device code); this reports the result.
    reply = _session_reply()
    if reply["cloud_user"] is None:
        raise SidecarError("auth.not_signed_in")
    return reply


@method("auth.cloud_signout")
def cloud_signout(params, ctx):
    session.clear_token()
    return {"ok": True}


@method("auth.logout")
def logout(params, ctx):
    session.clear_token()
    return {"ok": True}


@method("auth.clear_jwt")
def clear_jwt(params, ctx):
    session.clear_token()
    return {"ok": True}


@method("auth.login")
def login(params, ctx):
    email, password = params.text("email"), params.text("password")
    status, reply = cloud.request("POST", "/api/auth/login", {"email": email, "password": password})
    if not 200 <= status < 300 or not isinstance(reply, dict) or not isinstance(reply.get("jwt"), str):
        raise SidecarError("auth.login_failed", {"status": status})
    token = {"jwt": reply["jwt"], "exp": reply.get("exp")}
    session.write_token(json.dumps(token, separators=(",", ":")))
    return _session_reply()


@method("auth.complete_desktop_exchange")
def complete_desktop_exchange(params, ctx):
    code, verifier = params.text("code"), params.text("verifier")
    status, reply = cloud.request("POST", "/api/auth/desktop/exchange", {"code": code, "verifier": verifier})
    if 200 <= status < 300 and isinstance(reply, dict):
        return reply
    # The page shows a refused exchange from the reply's `error`.
    error = reply.get("error") if isinstance(reply, dict) else None
    return {"error": error if isinstance(error, str) else f"exchange refused (HTTP {status})"}


@method("auth.open_signin_url")
def open_signin_url(params, ctx):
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
