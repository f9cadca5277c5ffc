"""Taking over the preview servers of the previous run from the state file: a server is adopted
only when its keeper is shown to be ours, lives and answers as that server; one that does not is
listed stopped with the reason."""

import json
import os
import re
import time
from pathlib import Path

from ... import notices
from ...paths import sidecar_data_dir
from . import kept, launch
from .record import Server

GENERATION_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")
_MANIFEST_MAX_BYTES = 1024 * 1024

HELD_ELSEWHERE = object()  # what take_over answers for a server another sidecar holds


def take_over(entry: dict):
    """A Server for a state entry: running when its keeper is shown to be ours, lives and answers
    as that server; else lost with why. None when the entry is not one of ours to list, and
    HELD_ELSEWHERE when another sidecar holds the server."""
    generation_id = entry.get("generation_id")
    if not isinstance(generation_id, str) or not GENERATION_ID.fullmatch(generation_id):
        return None  # no name of ours: nothing of it is touched
    folder = Path(str(entry.get("folder")))
    data = os.path.realpath(sidecar_data_dir())
    if not os.path.realpath(folder).startswith(data + os.sep):
        return None  # no bundle of ours: its files are neither read nor hashed
    try:
        manifest = json.loads(notices.read_bounded(folder / "manifest.json", _MANIFEST_MAX_BYTES))
    except (OSError, ValueError, notices.Damaged):
        manifest = {}
    manifest = manifest if isinstance(manifest, dict) else {}
    server = Server(
        str(entry.get("server_key")),
        generation_id,
        entry.get("display_name"),
        folder,
        manifest,
        None,
        entry.get("inputs") or {},
    )
    server.port, server.lan_ip = entry.get("port"), entry.get("lan_ip")
    server.started_at, server.start_hash = entry.get("started_at"), entry.get("start_hash")
    server.server_id, server.key_hash = entry.get("server_id"), entry.get("key_hash")
    process = kept.TakenOver.proven(entry.get("pid"), entry.get("process_start"), server.key_hash, keeper=True)
    # The server's group outliving its keeper: nobody else would end it.
    leader = (
        kept.TakenOver.proven(entry.get("group"), entry.get("group_start"), server.key_hash) if not process else None
    )
    # Only what is ours needs the lock; entries of nothing alive are listed by whoever reads them.
    if (process or leader) and not server.hold():
        for found in (process, leader):
            if found is not None:
                found.close()
        return HELD_ELSEWHERE
    if process is None:
        if leader is not None and kept.end_unkept(leader, entry["group"]):
            server.lost_reason = "its keeper had ended, so it was stopped when the sidecar restarted"
        elif isinstance(entry.get("pid"), int) and kept.process_start(entry["pid"]) is not None:
            server.lost_reason = "its process could not be shown to be this program's, so it was left alone"
        else:
            server.lost_reason = "it was no longer running when the sidecar restarted"
        server.release()
        return server
    server.process = process
    preview = manifest.get("preview") if isinstance(manifest.get("preview"), dict) else {}
    deadline = time.time() + launch.START_TIMEOUT_S
    while process.poll() is None and time.time() < deadline:
        if isinstance(server.port, int) and isinstance(server.server_id, str):
            if launch.healthy(server.port, preview, server.server_id):
                return server
        time.sleep(launch.POLL_S)
    launch.terminate(server)  # its keeper is ours: it ends it and the server
    server.stopped = False
    server.lost_reason = f"it did not answer on port {server.port} after the sidecar restarted"
    server.release()
    return server
