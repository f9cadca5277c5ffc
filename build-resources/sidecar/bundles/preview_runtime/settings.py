"""Settings every part of the runtime reads, the refusal every server maps to its protocol, the log."""

import json
import os
import sys
import time
from pathlib import Path

# The bundle's folder: api_config.json and the documents sit beside server.py, above this package.
HERE = Path(__file__).resolve().parent.parent
CONFIG = json.loads((HERE / "api_config.json").read_text(encoding="utf-8"))
# The id the sidecar gave this run: it adopts a server that answers with it, and no other.
SERVER_ID = os.environ.get("CORVANE_SERVER_ID")
WORKERS = max(1, int(os.environ.get("CORVANE_PREVIEW_WORKERS", "16")))
# Servers spread the work over more processes while more callers come, so answers are not bound
# to one core: at most one per processor up to 8 (SOAP, which writes its answers in Python, went from 0.11 to 0.14 of
# the database's own speed with 8 against 4 on 15 processors; REST stayed the same).
PROCESSES = max(1, min(WORKERS, int(os.environ.get("CORVANE_PREVIEW_PROCESSES", str(min(8, os.cpu_count() or 4))))))
BACKLOG = 128
MAX_LIMIT = 1000
# Database connections of one process: a table whose reads hold some of them never takes the last
# one, so reads of other tables pass while its own wait on a lock.
CONNECTIONS = max(2, WORKERS // PROCESSES) + 1
# The longest a statement may run, waiting for a lock or a connection included, before its call
# is answered with a timeout and the statement is stopped.
STATEMENT_TIMEOUT_S = max(0.001, float(os.environ.get("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S", "30")))
# The most rows one GraphQL request may ask for, summed over its fields' limits.
MAX_ROWS = max(1, int(os.environ.get("CORVANE_PREVIEW_MAX_ROWS", "10000")))
EXIT_DATABASE_UNREACHABLE = 3


class ApiError(Exception):
    """A refusal with an HTTP status; the other protocols map the status to their own codes."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def log(line):
    sys.stderr.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} {line}\n")
    sys.stderr.flush()


def endpoints():
    return CONFIG["endpoints"]


def hosts():
    return [h.strip() for h in (os.environ.get("HOST") or "127.0.0.1").split(",") if h.strip()]
