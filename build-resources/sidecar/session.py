"""The program's sign-in token as the sidecar sees it: the same credential entry and encrypted
file that the program writes, and the session state derived from it."""

import base64
import contextlib
import fcntl
import json
import os
import secrets
import shutil
import subprocess
import time
from typing import NotRequired, TypedDict

from .paths import APP_ID, user_data_dir

SERVICE = APP_ID
USER = "auth_token"
TOKEN_FILE = "auth_token.enc"
SALT_FILE = "auth_token.salt"
# HKDF info and GCM associated data, the same 26 characters as the program's.
LABEL = b"corvane-pelmora-auth-token"
NONCE_LEN, TAG_LEN, SALT_LEN = 12, 16, 32


# Held by the program and the sidecar around every change of the token file and its temporary
# files, so that one side's clear never removes the other's file in the middle of a store.
LOCK_FILE = "auth_token.lock"


class TokenError(Exception):
    pass


@contextlib.contextmanager
def _file_lock(folder):
    fd = os.open(folder / LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _secret_tool(*args, secret=None):
    tool = shutil.which("secret-tool")
    if tool is None:
        return None
    try:
        return subprocess.run([tool, *args], input=secret, capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None


def _keyring_get():
    r = _secret_tool("lookup", "service", SERVICE, "username", USER)
    if r is None or r.returncode != 0 or not r.stdout:
        return None
    return r.stdout.decode("utf-8", errors="strict")


def _machine_id():
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path, "rb") as f:
                value = f.read().strip()
        except OSError:
            continue
        if value:
            return value
    raise TokenError("machine-uid: no machine identifier")


def _key(folder, replace_bad_salt):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    salt_path = folder / SALT_FILE
    salt = salt_path.read_bytes() if salt_path.exists() else None
    if salt is None or (replace_bad_salt and len(salt) != SALT_LEN):
        fresh = secrets.token_bytes(SALT_LEN)
        tmp = _write_temp(folder, SALT_FILE, fresh)
        try:
            if salt is None:
                try:
                    os.link(tmp, salt_path)  # never replaces a salt another writer published
                    salt = fresh
                except FileExistsError:
                    salt = salt_path.read_bytes()
            else:
                os.replace(tmp, salt_path)
                salt = fresh
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=LABEL).derive(_machine_id())


def _write_temp(folder, stem, data):
    tmp = folder / f"{stem}.{secrets.token_hex(8)}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    return tmp


def read_token_file(folder=None):
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    folder = folder or user_data_dir()
    path = folder / TOKEN_FILE
    if not path.exists():
        return None
    data = path.read_bytes()
    if len(data) < NONCE_LEN + TAG_LEN:
        raise TokenError("file too short")
    try:
        plain = AESGCM(_key(folder, False)).decrypt(data[:NONCE_LEN], data[NONCE_LEN:], LABEL)
    except InvalidTag:
        raise TokenError("decrypt: authentication tag mismatch")
    return plain.decode("utf-8")


def write_token_file(token, folder=None):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    folder = folder or user_data_dir()
    key = _key(folder, True)
    nonce = secrets.token_bytes(NONCE_LEN)
    sealed = nonce + AESGCM(key).encrypt(nonce, token.encode("utf-8"), LABEL)
    with _file_lock(folder):
        tmp = _write_temp(folder, TOKEN_FILE, sealed)
        try:
            os.replace(tmp, folder / TOKEN_FILE)
        finally:
            if os.path.exists(tmp):
                os.unlink(tmp)


def set_aside_unreadable_token_file(folder=None):
    """Moves a token file that can no longer be read (cut short, damaged, a folder) aside, kept
    under a name with the time; returns its notice, or None when there is nothing to do."""
    from . import notices

    folder = folder or user_data_dir()
    path = folder / TOKEN_FILE
    if not os.path.lexists(path):
        return None
    with _file_lock(folder):
        try:
            if not path.is_file():
                raise TokenError("it is not a file")
            read_token_file(folder)
            return None
        except TokenError as e:
            if str(e).startswith("machine-uid"):  # the machine's fault, not the file's
                return None
            reason = str(e)
        except UnicodeDecodeError:
            reason = "it is not text once decrypted"
        except OSError as e:
            reason = e.strerror or str(e)
        aside = notices.move_aside(path)
    message = (
        f"The saved sign-in {TOKEN_FILE} could not be read ({reason}). It was moved to {aside}; "
        "sign in again. Nothing else was affected."
    )
    notices.log(message)
    return {"file": str(path), "moved_to": str(aside), "reason": reason, "kept": {}, "message": message}


def read_token():
    """The stored token text, or None; the credential entry first, then the file."""
    value = _keyring_get()
    if value is not None:
        return value
    return read_token_file()


def write_token(token):
    token = token.strip()
    r = _secret_tool(
        "store", f"--label={SERVICE} ({USER})", "service", SERVICE, "username", USER, secret=token.encode("utf-8")
    )
    if r is not None and r.returncode == 0:
        try:
            (user_data_dir() / TOKEN_FILE).unlink()
        except OSError:
            pass
        return
    write_token_file(token)


def clear_token():
    _secret_tool("clear", "service", SERVICE, "username", USER)
    folder = user_data_dir()
    if not folder.is_dir():
        return
    with _file_lock(folder):
        for name in [TOKEN_FILE, TOKEN_FILE + ".tmp"]:
            try:
                (folder / name).unlink()
            except OSError:
                pass
        for p in folder.glob(TOKEN_FILE + ".*.tmp"):
            try:
                p.unlink()
            except OSError:
                pass


def jwt_claims(jwt):
    """The claims of a JWT's payload, unverified (only the cloud can verify it)."""
    try:
        part = jwt.split(".")[1]
        part += "=" * (-len(part) % 4)
        claims = json.loads(base64.urlsafe_b64decode(part))
        return claims if isinstance(claims, dict) else {}
    except (IndexError, ValueError):
        return {}


def current_jwt():
    """The signed-in JWT and its expiry, or (None, None)."""
    try:
        token = read_token()
    except (TokenError, OSError, UnicodeDecodeError):
        return None, None
    if not token:
        return None, None
    try:
        record = json.loads(token)
    except ValueError:
        record = {"jwt": token}
    if not isinstance(record, dict) or not isinstance(record.get("jwt"), str):
        return None, None
    jwt = record["jwt"]
    exp = record.get("exp")
    if not isinstance(exp, (int, float)):
        exp = jwt_claims(jwt).get("exp")
    return jwt, exp if isinstance(exp, (int, float)) else None


class SessionState(TypedDict):
    # "not_signed_in", "expired" or "signed_in"
    session_state: str
    # Seconds since the epoch.
    jwt_exp: float | None
    email: str | None
    sub: str | None
    # Why the stored token could not be read.
    error: NotRequired[str]


def session_state() -> SessionState:
    """The status snapshot's `auth` member."""
    none: SessionState = {"session_state": "not_signed_in", "jwt_exp": None, "email": None, "sub": None}
    try:
        token = read_token()
    except (TokenError, OSError, UnicodeDecodeError) as e:
        none["error"] = str(e)
        return none
    if not token:
        return none
    jwt, exp = current_jwt()
    if jwt is None:
        return none
    claims = jwt_claims(jwt)
    state = "expired" if exp is not None and exp <= time.time() else "signed_in"
    return {"session_state": state, "jwt_exp": exp, "email": claims.get("email"), "sub": claims.get("sub")}
