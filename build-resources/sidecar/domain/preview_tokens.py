"""The preview servers' signing secret and the short-lived tokens the window makes with it.

The secret is made once per install (32 random bytes, as base64url text) and kept in the data
folder, readable by its owner only. It reaches preview servers only through their environment
(CORVANE_PREVIEW_JWT_SECRET; a value already in the sidecar's environment wins) and is never
logged, answered or written anywhere else: the window gets tokens, never the secret.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import stat
import threading
import time
from typing import Any, TypedDict

from .. import notices, store
from ..errors import SidecarError
from ..paths import sidecar_data_dir

SECRET_ENV = "CORVANE_PREVIEW_JWT_SECRET"
SECRET_FILE = "preview_jwt_secret"
DEFAULT_TTL_S = 15 * 60
MAX_TTL_S = 24 * 60 * 60
# Claims the window may set; the times are always ours.
CLAIMS = ("role", "sub", "org")
MAX_CLAIM_LENGTH = 256

_lock = threading.Lock()
_SECRET_TEXT = re.compile(rb"[A-Za-z0-9_-]{43}\n?")
SECRET_MAX_BYTES = 44  # 32 bytes as base64url text, and a newline


def _read(path):
    """The secret in the file, or None when there is none; a file that is not one we wrote raises
    notices.Damaged. Never blocks (a FIFO in its place) and never follows a link."""
    try:
        fd, info = notices.open_own_file(path, SECRET_MAX_BYTES, _being_made)
    except FileNotFoundError:
        return None
    try:
        data = notices.read_fd(fd, SECRET_MAX_BYTES)
        if not data:
            return None  # a crash between making the file and writing it
        if not _SECRET_TEXT.fullmatch(data):
            raise notices.Damaged("it does not hold a secret of ours")
        if info.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
            os.fchmod(fd, 0o600)
        return data.strip().decode("ascii")
    finally:
        os.close(fd)


def _being_made(path, info):
    """Whether the file's other name is the temporary file of a secret being made this moment."""
    for other in path.parent.glob(f"{SECRET_FILE}.*.tmp"):
        try:
            found = os.stat(other, follow_symlinks=False)
        except OSError:
            continue
        if (found.st_dev, found.st_ino) == (info.st_dev, info.st_ino):
            return True
    return False


def _set_aside(path, reason):
    aside = notices.move_aside(path)
    message = (
        f"The preview servers' signing secret {SECRET_FILE} could not be used ({reason}). It was moved to "
        f"{aside} and a new one was made; tokens made before no longer open the previews."
    )
    notices.log(message)
    return {"file": str(path), "moved_to": str(aside), "reason": reason, "kept": {}, "message": message}


def install_secret():
    """This install's secret, made on first use. A file that another process is writing at the
    same moment is never read half-way: it appears under its name only once complete. One that is
    not ours is set aside with a notice and a new secret made."""
    path = sidecar_data_dir() / SECRET_FILE
    with _lock:
        try:
            text, notice = _read(path), None
        except notices.Damaged as e:
            text, notice = None, _set_aside(path, str(e))
        if not text:
            text = _make(path)
    if notice is not None:
        store.add_notice(notice)
    return text


def _make(path):
    text = base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode("ascii")
    tmp = path.with_name(f"{SECRET_FILE}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(text + "\n")
            f.flush()
            os.fsync(f.fileno())
        try:
            os.link(tmp, path)
        except OSError:
            # Another process made it first (or the file system has no hard links): its secret
            # stands; an empty file (a crash before the write) is replaced, all or nothing.
            found = _read_or_none(path)
            if found:
                text = found
            else:
                os.replace(tmp, path)
    finally:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
    return text


def _read_or_none(path):
    try:
        return _read(path)
    except notices.Damaged:
        return None


def secret():
    """The secret the preview servers check tokens against: the environment's, else the install's."""
    return os.environ.get(SECRET_ENV) or install_secret()


def add_to_env(env):
    """Gives a preview server's environment the secret, unless it carries one of its own."""
    if not env.get(SECRET_ENV):
        env[SECRET_ENV] = secret()
    return env


def _part(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def sign(claims, key):
    head = _part(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = _part(json.dumps(claims, separators=(",", ":"), ensure_ascii=False).encode())
    signature = hmac.new(key.encode("utf-8", "surrogateescape"), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{_part(signature)}"


def _encodes(text):
    try:
        text.encode("utf-8")
        return True
    except UnicodeEncodeError:  # a lone surrogate
        return False


class PreviewToken(TypedDict):
    token: str
    # Seconds since the epoch.
    expires_at: int
    # What the token says: the claims given and iat, nbf, exp.
    claims: dict[str, Any]


def make_token(claims, ttl_s=None, now=None) -> PreviewToken:
    """{"token", "expires_at", "claims"} for the given role, sub and org (empty ones left out)."""
    if claims is None:
        claims = {}
    if not isinstance(claims, dict):
        raise SidecarError("servers.invalid_claims", {"reason": "claims must be an object"})
    chosen = {}
    for name, value in claims.items():
        if name not in CLAIMS:
            raise SidecarError("servers.invalid_claims", {"claim": name, "reason": f"only {', '.join(CLAIMS)}"})
        if value is None or value == "":
            continue
        if not isinstance(value, str) or len(value) > MAX_CLAIM_LENGTH or "\x00" in value:
            raise SidecarError("servers.invalid_claims", {"claim": name, "reason": "a short text"})
        if not _encodes(value):
            raise SidecarError("servers.invalid_claims", {"claim": name, "reason": "not valid Unicode text"})
        chosen[name] = value
    if ttl_s is None:
        ttl_s = DEFAULT_TTL_S
    if isinstance(ttl_s, bool) or not isinstance(ttl_s, int) or not 1 <= ttl_s <= MAX_TTL_S:
        raise SidecarError("servers.invalid_claims", {"ttl_seconds": ttl_s, "reason": f"1 to {MAX_TTL_S} seconds"})
    issued = int(time.time() if now is None else now)
    body: dict[str, Any] = dict(chosen, iat=issued, nbf=issued, exp=issued + ttl_s)
    return {"token": sign(body, secret()), "expires_at": issued + ttl_s, "claims": body}
