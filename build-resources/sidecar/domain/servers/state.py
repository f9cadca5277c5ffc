"""The state file (servers.json in the data folder): what the next run of the sidecar needs to
take over the processes this one keeps. It is anyone's to write who can write the data folder,
so it is read bounded and nothing in it is trusted; one that cannot be read is moved aside with
a notice. Each kind of kept process has its own list in it."""

import json
import os
import secrets
import sys
from pathlib import Path
from typing import Callable

from ... import notices
from ...paths import sidecar_data_dir

STATE_FILE = "servers.json"
STATE_MAX_BYTES = 1024 * 1024  # thousands of entries; more is no state we wrote

_notices: list = []  # of a state file that could not be read
_kinds: dict = {}  # name -> (state(), adopt(entry), stop_all())


def state_path() -> Path:
    return sidecar_data_dir() / STATE_FILE


def keep_in_state(name: str, state: Callable, adopt: Callable, stop_all: Callable) -> None:
    """A kind of kept process has its list in the state file under `name`: `state()` gives its
    entries, `adopt(entry)` takes one over in the next run (what is quick at once; what may wait,
    on a process or a peer, it returns as a function to run beside the others, or None),
    `stop_all()` ends them with the sidecar."""
    _kinds[name] = (state, adopt, stop_all)


def kinds() -> dict:
    return dict(_kinds)


def write() -> None:
    """Writes every kind's entries for the next run of the sidecar, whole or not at all."""
    doc = {name: kind[0]() for name, kind in _kinds.items()}
    path = state_path()
    tmp = path.with_name(f"{STATE_FILE}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(doc))
        os.replace(tmp, path)
    except OSError as e:
        print(f"servers state not saved: {e}", file=sys.stderr, flush=True)
        try:
            os.unlink(tmp)
        except OSError:
            pass


def _entries(doc, name):
    found = doc.get(name, [])
    return found if isinstance(found, list) and all(isinstance(e, dict) for e in found) else None


def read(required: str) -> list:
    """The previous run's kept processes, [(adopt(entry), entry)], when the file holds a list
    named `required`; a state file that cannot be read is moved aside with a notice."""
    path = state_path()
    if not os.path.lexists(path):
        return []
    try:
        doc = json.loads(notices.read_bounded(path, STATE_MAX_BYTES).decode("utf-8"))
        adopters = {name: kind[1] for name, kind in _kinds.items()}
        found = {name: _entries(doc, name) for name in adopters} if isinstance(doc, dict) else {}
        if isinstance(doc, dict) and required in doc and None not in found.values():
            return [(adopters[name], e) for name, entries in found.items() for e in entries]
        reason = "it does not hold a list of servers"
    except FileNotFoundError:
        return []
    except (notices.Damaged, OSError, ValueError, KeyError, TypeError) as e:
        reason = str(e) or type(e).__name__
    aside = notices.move_aside(path)
    message = (
        f"The list of running preview servers {STATE_FILE} could not be read ({reason}). It was moved to "
        f"{aside}; servers that were running before the sidecar restarted may still run unlisted."
    )
    notices.log(message)
    _notices.append({"file": str(path), "moved_to": str(aside), "reason": reason, "kept": {}, "message": message})
    return []


def take_notices() -> list:
    """The notices of the state file read at the take-over's start, for the store to keep."""
    taken = list(_notices)
    _notices.clear()
    return taken
