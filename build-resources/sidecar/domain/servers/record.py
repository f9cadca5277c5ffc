"""One preview server as the sidecar knows it: what it runs, where, since when, and what the next
run needs to take it over."""

import hashlib
import json
import time
from pathlib import Path
from typing import NotRequired, Optional, TypedDict

from .. import bundle_files
from . import exposure, kept, logs


def inputs_hash(inputs) -> str:
    return hashlib.sha256(json.dumps(inputs, sort_keys=True, default=str).encode()).hexdigest()


class ServerEntry(TypedDict):
    server_key: str
    generation_id: str | None
    display_name: str | None
    api_type: str | None
    port: int | None
    pid: int | None
    # "running", "exited" or "stopped"
    status: str
    uptime_s: int
    start_hash: str | None
    current_hash: str | None
    log_path: str
    url: str | None
    # The addresses it listens on.
    hosts: list[str]
    # Why a server that ran before the sidecar restarted did not come back.
    stop_reason: NotRequired[str]


class Server:
    def __init__(self, key, generation_id, display_name, folder, manifest, db_config, inputs):
        self.key = key
        self.generation_id = generation_id
        self.display_name = display_name
        self.folder = folder
        # A dict, or a function that reads it when first needed (a taken-over entry's bundle).
        self._manifest = manifest
        self.db_config = db_config  # kept in memory only, for restarts
        self.inputs = inputs
        self.inputs_hash = inputs_hash(inputs)
        self.process = None
        self.stopped = False
        self.lan_ip = None
        self.port = None
        self.started_at = None
        self.start_hash = None
        self.lost_reason: Optional[str] = None  # why a server of the previous run did not come back
        self.server_id = None  # answered by the server on its health check
        self.key_hash = None  # of the key in its keeper's environment
        self.generation_lock = None  # while this sidecar runs the generation's server
        self.process_lock = None  # while this entry holds its process
        self.readable = True  # False for a folder that is not a bundle of ours: nothing of it is read

    @property
    def log_path(self) -> Path:
        return logs.logs_dir() / f"{self.generation_id}.log"

    @property
    def manifest(self) -> dict:
        if callable(self._manifest):
            self._manifest = self._manifest()
        return self._manifest

    def hold(self) -> None:
        """Takes the lock of the server's generation; raises kept.LockHeld or kept.LockRefused."""
        if self.generation_lock is None:
            self.generation_lock = kept.Lock.take(self.generation_id)

    def hold_process(self) -> None:
        """Takes the lock of the process it runs (by its key), in place of an earlier one's."""
        name = kept.process_lock_name(str(self.key_hash))
        if self.process_lock is not None and self.process_lock.name == name:
            return
        self.release_process()
        self.process_lock = kept.Lock.take(name)

    def release_process(self) -> None:
        if self.process_lock is not None:
            self.process_lock.release()
            self.process_lock = None

    def release(self) -> None:
        self.release_process()
        if self.generation_lock is not None:
            self.generation_lock.release()
            self.generation_lock = None

    def status(self) -> str:
        if self.process is None or self.stopped or self.lost_reason:
            return "stopped"
        return "running" if self.process.poll() is None else "exited"

    def qualified_tables(self) -> list:
        schemas = self.manifest.get("schemas") or []
        tables = self.manifest.get("tables") or []
        return sorted(
            f"{schemas[i] if i < len(schemas) and schemas[i] else 'public'}.{t}" for i, t in enumerate(tables)
        )

    def hosts(self) -> list:
        return exposure.hosts(self.lan_ip)

    def describe(self) -> ServerEntry:
        running = self.status() == "running"
        entry: ServerEntry = {
            "server_key": self.key,
            "generation_id": self.generation_id,
            "display_name": self.display_name,
            "api_type": self.manifest.get("api_type"),
            "port": self.port,
            "pid": self.process.pid if self.process else None,
            "status": self.status(),
            "uptime_s": int(time.time() - self.started_at) if running and self.started_at else 0,
            "start_hash": self.start_hash,
            "current_hash": bundle_files.files_hash(self.folder) if self.readable else None,
            "log_path": str(self.log_path),
            "url": f"http://127.0.0.1:{self.port}" if self.port else None,
            "hosts": self.hosts(),
        }
        if self.lost_reason:
            entry["stop_reason"] = self.lost_reason
        return entry

    def state(self) -> dict:
        """What the next run of the sidecar needs to take the server over (no secret)."""
        assert self.process is not None  # only a server that runs is written down
        group = kept.first_child(self.process.pid)
        return {
            "generation_id": self.generation_id,
            "server_key": self.key,
            "display_name": self.display_name,
            "folder": str(self.folder),
            "inputs": self.inputs,
            "port": self.port,
            "pid": self.process.pid,
            "process_start": kept.process_start(self.process.pid),
            # The keeper's server leads a process group of its own (it and its workers).
            "group": group,
            "group_start": kept.process_start(group),
            "server_id": self.server_id,
            "key_hash": self.key_hash,
            "started_at": self.started_at,
            "start_hash": self.start_hash,
            "lan_ip": self.lan_ip,
        }
