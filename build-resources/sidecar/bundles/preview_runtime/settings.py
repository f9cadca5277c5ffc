"""The settings every part of the runtime reads, read here from the environment and nowhere else,
the refusal every server maps to its protocol, and the log.

Every number is read with its bounds: a value that is no number, is not finite or lies outside
them is refused, naming the setting, and the server ends with EXIT_BAD_SETTING before it serves.
"""

import json
import math
import os
import sys
import time
from pathlib import Path

from preview_common import EXIT_BAD_SETTING, SERVER_ID_ENV, SETTING_REFUSED

_environ = os.environ
_refusals: list[str] = []


def _number(name, default, low, high, whole=False):
    """The setting's value, `default` when it is unset; refused (and `default` meanwhile) when it
    is not a number from `low` to `high`."""
    text = _environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = int(text) if whole else float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and low <= value <= high):
        kind = "a whole number" if whole else "a number"
        shown = text if len(text) <= 40 else text[:40] + "..."
        _refusals.append(f"{name} must be {kind} from {low:g} to {high:g}, not {shown!r}")
        return default
    return value


# The bundle's folder: api_config.json and the documents sit beside server.py, above this package.
HERE = Path(__file__).resolve().parent.parent
CONFIG = json.loads((HERE / "api_config.json").read_text(encoding="utf-8"))
# The id the sidecar gave this run: it adopts a server that answers with it, and no other.
SERVER_ID = _environ.get(SERVER_ID_ENV)
PORT = _number("PORT", 0, 0, 65535, whole=True)  # 0 picks a free one
_HOSTS = _environ.get("HOST") or "127.0.0.1"
# "<fd>:<serving pid>" in a spare copy of a server started anew (processes/spare.py), taken out so
# that what the copy starts does not inherit it.
SPARE_ENV = "CORVANE_PREVIEW_SPARE_FD"
SPARE_INHERITED = _environ.pop(SPARE_ENV, None)

# The database: the engine's name in db.ENGINES, where it is, who connects, the role they take.
DB_ENGINE = _environ.get("CORVANE_DB_ENGINE") or "postgres"
DB_HOST = _environ.get("CORVANE_DB_HOST") or "127.0.0.1"
DB_PORT: int | None = _number("CORVANE_DB_PORT", None, 1, 65535, whole=True)  # None: the engine's own
DB_NAME = _environ.get("CORVANE_DB_NAME", "")
DB_USER = _environ.get("CORVANE_DB_USER", "")
DB_PASSWORD = _environ.get("CORVANE_DB_PASSWORD", "")
DB_SSLMODE = _environ.get("CORVANE_DB_SSLMODE") or "prefer"
DB_ROLE = _environ.get("CORVANE_DB_ROLE", "")
# The secret that signs callers' tokens; without it every caller is anonymous to the access rules.
JWT_SECRET = _environ.get("CORVANE_PREVIEW_JWT_SECRET", "")
# A tool server's caller without a token of its own calls with this one.
MCP_AUTHORIZATION = _environ.get("CORVANE_MCP_AUTHORIZATION") or None

WORKERS = _number("CORVANE_PREVIEW_WORKERS", 16, 1, 1024, whole=True)
# Servers spread the work over more processes while more callers come, so answers are not bound
# to one core: at most one per processor up to 8 (SOAP, which writes its answers in Python, went from 0.11 to 0.14 of
# the database's own speed with 8 against 4 on 15 processors; REST stayed the same).
PROCESSES = min(WORKERS, _number("CORVANE_PREVIEW_PROCESSES", min(8, os.cpu_count() or 4), 1, 1024, whole=True))
# Processes kept from the start, and the idle seconds after which one more than those ends.
MIN_PROCESSES = min(PROCESSES, _number("CORVANE_PREVIEW_MIN_PROCESSES", 1, 1, 1024, whole=True))
SHRINK_S = _number("CORVANE_PREVIEW_SHRINK_S", 30.0, 0.001, 86400)
BACKLOG = 128
MAX_LIMIT = 1000
# Database connections of one process: a table whose reads hold some of them never takes the last
# one, so reads of other tables pass while its own wait on a lock.
CONNECTIONS = max(2, WORKERS // PROCESSES) + 1
# The longest a statement may run, waiting for a lock or a connection included, before its call
# is answered with a timeout and the statement is stopped. A preview always has one (no bound
# would let one statement hold its caller and a connection for good), of at least a millisecond
# and at most what PostgreSQL's statement_timeout takes (2147483647 ms).
STATEMENT_TIMEOUT_S = _number("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S", 30.0, 0.001, 2147483.647)
# How long a statement waits for a lock another session holds on its table before it gives its
# connection back and waits the lock out holding none, so that locked tables never take the
# connections other tables' reads need (MariaDB and MySQL count whole seconds, MySQL 1 at least).
LOCK_WAIT_S = _number("CORVANE_PREVIEW_LOCK_WAIT_S", 0.01, 0, 2147483.647)
# The most rows one GraphQL request may ask for, summed over its fields' limits.
MAX_ROWS = _number("CORVANE_PREVIEW_MAX_ROWS", 10000, 1, 1_000_000_000, whole=True)
# What an HTTP client may hold: a connection without a request in progress, a request's headers
# from its first byte, its body from its headers (and an answer it does not read).
IDLE_S = _number("CORVANE_PREVIEW_IDLE_S", 5.0, 0.001, 86400)
HEADER_S = _number("CORVANE_PREVIEW_HEADER_S", 10.0, 0.001, 86400)
BODY_S = _number("CORVANE_PREVIEW_BODY_S", 30.0, 0.001, 86400)
# The gRPC calls one address may have in progress.
MAX_CALLS_PER_PEER = _number("CORVANE_PREVIEW_MAX_CALLS_PER_PEER", 256, 1, 1_000_000, whole=True)

if _refusals:
    # Before anything serves, in the log the sidecar reads, where the start's error comes from.
    for refusal in _refusals:
        print(SETTING_REFUSED + refusal, flush=True)
    sys.exit(EXIT_BAD_SETTING)


class ApiError(Exception):
    """A refusal with an HTTP status; the other protocols map the status to their own codes."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


_stamp = [-1, ""]  # the second last written, and its text
_soon: list[str] = []  # lines of this turn of the loop, written together at its end


def _line(line):
    now = int(time.time())
    if now != _stamp[0]:
        _stamp[0], _stamp[1] = now, time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(now))
    return f"{_stamp[1]} {line}\n"


def log(line):
    if _soon:
        _soon.append(_line(line))
        flush_log()
        return
    sys.stderr.write(_line(line))
    sys.stderr.flush()


def flush_log():
    """Writes the lines log_soon() holds."""
    if _soon:
        lines = _soon[:]
        del _soon[: len(lines)]
        sys.stderr.write("".join(lines))
        sys.stderr.flush()


# How long a line log_soon() is given may wait for others to be written with: a write of the log
# cost a busy server more a request than its routing.
SOON_S = 0.05


def log_soon(line, loop):
    """A line written within SOON_S by `loop`, with the others that came meanwhile (and before any
    line log() writes, so the log keeps their order)."""
    if not _soon:
        loop.call_later(SOON_S, flush_log)
    _soon.append(_line(line))


def endpoints():
    return CONFIG["endpoints"]


def hosts():
    return [h.strip() for h in _HOSTS.split(",") if h.strip()]
