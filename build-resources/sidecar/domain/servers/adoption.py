"""Taking over the preview servers of the previous run from the state file: a server is adopted
only when its keeper is shown to be ours, lives and answers as that server, and no other entry
holds the same process; one that does not is listed stopped with the reason. Nothing an entry
says is trusted: what it names is read only inside the data folder, and a process is signalled
only once it is shown to be ours."""

import json
import os
import re
import time
from pathlib import Path
from typing import Callable, Union

from ... import notices
from ...paths import sidecar_data_dir
from . import kept, launch
from .record import Server

GENERATION_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")
_MANIFEST_MAX_BYTES = 1024 * 1024
_TEXT_MAX = 256  # of a name an entry gives; more is no name we wrote

FOLDER_NOT_OURS = "its folder is not a bundle of this program's, so it was left alone"
NOT_PROVEN = "its process could not be shown to be this program's, so it was left alone"
GONE = "it was no longer running when the sidecar restarted"
UNKEPT = "its keeper had ended, so it was stopped when the sidecar restarted"
TWICE = "another entry of the list holds its process, so it was left to that one"


class HeldElsewhere:
    """A server that another sidecar on this data folder holds: its entry stays in the file."""

    def __init__(self, entry: dict):
        self.entry = entry


class Unnamed:
    """What take_over answers for an entry that names no generation of ours: it cannot be listed
    under its name, so it is only counted, with `reason`."""

    reason = "it names no generation of this program, so it was left alone"


def _text(value, default=None):
    return value[:_TEXT_MAX] if isinstance(value, str) else default


def _number(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def _manifest_of(folder: Path):
    def read():
        try:
            found = json.loads(notices.read_bounded(folder / "manifest.json", _MANIFEST_MAX_BYTES))
        except (OSError, ValueError, notices.Damaged):
            return {}
        return found if isinstance(found, dict) else {}

    return read


def _server_of(entry: dict, generation_id: str, folder: Path, ours: bool) -> Server:
    """The entry as a Server that is not running; its bundle's files are read only when `ours`."""
    server = Server(
        _text(entry.get("server_key"), "None"),
        generation_id,
        _text(entry.get("display_name")),
        folder,
        _manifest_of(folder) if ours else {},
        None,
        entry.get("inputs") if ours and isinstance(entry.get("inputs"), dict) else {},
    )
    server.readable = ours
    port = entry.get("port")
    server.port = port if isinstance(port, int) and not isinstance(port, bool) and 0 < port < 65536 else None
    server.lan_ip = _text(entry.get("lan_ip"))
    server.started_at, server.start_hash = _number(entry.get("started_at")), _text(entry.get("start_hash"))
    server.server_id, server.key_hash = _text(entry.get("server_id")), _text(entry.get("key_hash"))
    return server


def _stop_proven(process, leader, group) -> None:
    """Ends a kept process that is ours but cannot be held: its keeper ends its server; a server
    without its keeper is ended by its group."""
    if process is not None:
        kept.end_kept(process)
        process.close()
    elif leader is not None:
        kept.end_unkept(leader, group)


def data_folder() -> str:
    """The data folder as take_over compares bundle folders with it (found once per take-over)."""
    return os.path.realpath(sidecar_data_dir())


def take_over(entry: dict, data: str) -> Union[Server, Unnamed, Callable]:
    """A stopped Server (with why) or Unnamed for a state entry that is not a server of ours that
    lives; for one that is, a function that takes it over (it may wait for the server's answer) and
    returns the Server, running when it answers as itself, or HeldElsewhere. `data` is
    data_folder()."""
    generation_id = entry.get("generation_id")
    if not isinstance(generation_id, str) or not GENERATION_ID.fullmatch(generation_id):
        return Unnamed()  # no name of ours: nothing of it is touched
    folder = Path(str(entry.get("folder")))
    ours = os.path.realpath(folder).startswith(data + os.sep)
    server = _server_of(entry, generation_id, folder, ours)
    if not ours:  # no bundle of ours: its files are neither read nor hashed, its process not touched
        server.lost_reason = FOLDER_NOT_OURS
        return server
    process = kept.TakenOver.proven(entry.get("pid"), entry.get("process_start"), server.key_hash, keeper=True)
    # The server's group outliving its keeper: nobody else would end it.
    leader = (
        kept.TakenOver.proven(entry.get("group"), entry.get("group_start"), server.key_hash) if not process else None
    )
    if process is None and leader is None:
        alive = isinstance(entry.get("pid"), int) and kept.process_start(entry["pid"]) is not None
        server.lost_reason = NOT_PROVEN if alive else GONE
        return server
    return lambda: _hold_and_watch(server, process, leader, entry)


def _hold_and_watch(server: Server, process, leader, entry: dict) -> Union[Server, HeldElsewhere]:
    """The slow part of a take-over, for a server shown to be ours: it is held, or ended when it
    cannot be, and adopted once it answers as itself."""
    # Held by one entry of one sidecar, through the lock of its process, then its generation's.
    try:
        server.hold_process()
        server.hold()
    except kept.LockHeld as held:
        server.release()
        for found in (process, leader):
            if found is not None:
                found.close()
        if not held.here:
            return HeldElsewhere(entry)
        server.lost_reason = TWICE
        return server
    except kept.LockRefused as refused:
        server.release()
        _stop_proven(process, leader, entry.get("group"))
        server.lost_reason = f"{refused}, so it was stopped when the sidecar restarted"
        return server
    if process is None:
        if kept.end_unkept(leader, entry["group"]):
            server.lost_reason = UNKEPT
        else:
            server.lost_reason = NOT_PROVEN if kept.process_start(entry["pid"]) is not None else GONE
        server.release()
        return server
    server.process = process
    deadline = time.time() + launch.START_TIMEOUT_S
    while process.poll() is None and time.time() < deadline:
        if server.port is not None and server.server_id is not None:
            if launch.healthy(server.port, server.manifest, server.server_id):
                return server
        time.sleep(launch.POLL_S)
    launch.terminate(server)  # its keeper is ours: it ends it and the server
    server.stopped = False
    server.lost_reason = f"it did not answer on port {server.port} after the sidecar restarted"
    server.release()
    return server
