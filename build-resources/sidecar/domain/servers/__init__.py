"""Preview servers of generated bundles: each runs as a child process on a free port of 127.0.0.1.

A server is known by the generation id of its bundle and by its key, "<name>_<api_type>"; servers
of different generations may share a key, and a start never stops another generation's server.
The database password reaches the child only through its environment; it is never logged, echoed
or written anywhere. LAN exposure restarts the server on the same port, listening on the LAN
address as well as on 127.0.0.1.

Servers run apart from the sidecar, each under a keeper (kept.py) that ends it with the program:
a sidecar that dies leaves them running, and the next one takes them over from the state file
(state.py, adoption.py). The sidecar's orderly end stops them all.

This module holds the servers of this run and the operations on them; launch.py starts one,
logs.py reads their logs, exposure.py finds the LAN address.
"""

import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Iterator, Literal, NotRequired, TypedDict, cast

from ... import engines
from ...errors import SidecarError
from .. import bundle_files, database
from . import adoption, exposure, kept, launch, logs, state
from .kept import KEEPER_KEYS
from .record import Server, ServerEntry
from .state import keep_in_state, take_notices

__all__ = ["KEEPER_KEYS", "take_notices"]

TAKE_OVER_THREADS = 8
# Servers of the last run that did not come back are listed, the newest first, up to this many;
# the rest are counted by reason. A state file of thousands of entries must not make a list
# the page cannot take in, nor one it takes seconds to make.
LOST_LISTED = 20
_REASONS_LISTED = 10

_lock = threading.Lock()
_servers: dict = {}  # generation_id -> Server
_taken_over = threading.Event()  # the previous run's servers are known (set until a take-over begins)
_taken_over.set()
_held_elsewhere: list = []  # entries of servers another sidecar on this data folder holds
_older_lost: dict = {}  # reason -> how many lost servers of the last run are not listed


def _state() -> list:
    with _lock:
        return [s.state() for s in _servers.values() if s.status() != "stopped"] + _held_elsewhere


def _count_unlisted(reason: str) -> None:
    with _lock:
        if reason not in _older_lost and len(_older_lost) >= _REASONS_LISTED:
            reason = "other reasons"
        _older_lost[reason] = _older_lost.get(reason, 0) + 1


_data_folder = None  # as the take-over compares bundle folders with it


def _adopt(entry: dict):
    found = adoption.take_over(entry, _data_folder or adoption.data_folder())
    if callable(found):
        return lambda: _record(found())
    _record(found)
    return None


def _record(found) -> None:
    if isinstance(found, adoption.HeldElsewhere):
        with _lock:
            _held_elsewhere.append(found.entry)
        return
    if isinstance(found, adoption.Unnamed):
        _count_unlisted(found.reason)
        return
    with _lock:
        first = _servers.get(found.generation_id)
        # The same generation twice in the list: the one that runs stands, else the first.
        keep = found if first is None or (first.lost_reason and not found.lost_reason) else first
        _servers[found.generation_id] = keep
    dropped = first if keep is found else found
    if dropped is not None:
        dropped.release()
        _count_unlisted(dropped.lost_reason or "another entry of the list has its generation")


def _keep_newest_lost() -> None:
    """Lists the newest LOST_LISTED of the servers that did not come back; counts the others."""
    with _lock:
        lost = [s for s in _servers.values() if s.lost_reason]
        lost.sort(key=lambda s: s.started_at or 0, reverse=True)
        for server in lost[LOST_LISTED:]:
            del _servers[server.generation_id]
    for server in lost[LOST_LISTED:]:
        _count_unlisted(server.lost_reason)
    for server in lost[:LOST_LISTED]:
        print(f"preview server {server.generation_id}: {server.lost_reason}", file=sys.stderr, flush=True)
    if lost[LOST_LISTED:]:
        print(f"{len(lost) - LOST_LISTED} older preview servers did not come back", file=sys.stderr, flush=True)


class UnlistedReason(TypedDict):
    reason: str
    count: int


class Unlisted(TypedDict):
    """The servers of the last run that did not come back and are not listed."""

    count: int
    # The most frequent first.
    reasons: list[UnlistedReason]


class ExposedServer(ServerEntry):
    # "local" or "lan"
    mode: str
    # The LAN address it listens on too, under "lan".
    lan_ip: str | None
    public_port: int | None


class Conflict(TypedDict):
    """A running server of the same API type over any of the same tables, and how it differs."""

    match: Literal["none", "different_inputs", "drift", "silent_attach"]
    display_name: NotRequired[str | None]
    port: NotRequired[int | None]
    generation_id: NotRequired[str | None]
    server_key: NotRequired[str]
    start_hash: NotRequired[str | None]
    current_hash: NotRequired[str | None]


def unlisted() -> Unlisted:
    """The servers of the last run that did not come back and are not listed: how many, and why."""
    _taken_over.wait()
    with _lock:
        reasons = sorted(_older_lost.items(), key=lambda item: -item[1])
    return {"count": sum(n for _, n in reasons), "reasons": [{"reason": r, "count": n} for r, n in reasons]}


def _stop_all() -> None:
    with _lock:
        servers = list(_servers.values())
    for s in servers:
        launch.terminate(s)
        s.release()


# First in the file, so the servers' list leads it.
keep_in_state("servers", _state, _adopt, _stop_all)


def save_state() -> None:
    """Writes the listed servers (running, or exited on their own) and the other kept processes
    for the next run of the sidecar."""
    state.write()


def begin_take_over() -> None:
    """Reads the previous run's servers, then takes them over on a thread of its own; the server
    methods wait for it."""
    global _data_folder
    _taken_over.clear()
    entries = state.read("servers")
    _data_folder = adoption.data_folder()

    def run():
        try:
            # What can be judged from the file and /proc at once is, in the file's order; the rest
            # (holding, ending, waiting for an answer) side by side, so that a server that does not
            # answer does not hold up the others: a bounded pool, however long the file.
            slow = []
            for adopt, entry in entries:
                try:
                    then = adopt(entry)
                except Exception as e:
                    print(f"servers take-over: {e!r}", file=sys.stderr, flush=True)
                    continue
                if then is not None:
                    slow.append(then)
            with ThreadPoolExecutor(max_workers=TAKE_OVER_THREADS, thread_name_prefix="take-over") as pool:
                for done in [pool.submit(then) for then in slow]:
                    error = done.exception()
                    if error is not None:
                        print(f"servers take-over: {error!r}", file=sys.stderr, flush=True)
            _keep_newest_lost()
            save_state()
        except Exception as e:  # the servers of this run must not depend on the last one's
            print(f"servers take-over failed: {e!r}", file=sys.stderr, flush=True)
        finally:
            _taken_over.set()

    threading.Thread(target=run, name="servers-take-over", daemon=True).start()


def wait_for_take_over() -> None:
    _taken_over.wait()


def _by_key(key):
    """The server of that key, the running one first, then the newest."""
    found = [s for s in _servers.values() if s.key == key]
    found.sort(key=lambda s: (s.status() == "running", s.started_at or 0), reverse=True)
    return found[0] if found else None


def find(generation_id=None, server_key=None) -> Server:
    _taken_over.wait()
    with _lock:
        if generation_id is not None and generation_id in _servers:
            return _servers[generation_id]
        # The page may pass a key where it has no id.
        for key in (server_key, generation_id):
            server = _by_key(key) if key is not None else None
            if server is not None:
                return server
    raise SidecarError("servers.not_found", {"generation_id": generation_id, "server_key": server_key})


def start(generation_id, table, api_type, display_name, given_db_config) -> ServerEntry:
    """Starts the server of a generation (or the newest bundle of the table and API type), in
    place of that generation's server if one runs."""
    _taken_over.wait()
    found = bundle_files.bundle_by_id(generation_id) if generation_id else None
    if found is None:
        found = bundle_files.latest_bundle(table, api_type)
    if found is None:
        raise SidecarError(
            "servers.bundle_not_found", {"table_name": table, "api_type": api_type, "generation_id": generation_id}
        )
    folder, manifest = found
    api_type = manifest.get("api_type") or api_type
    name = display_name or manifest.get("bundle_name") or table or "api"
    key = f"{table or manifest.get('bundle_name') or 'api'}_{api_type}"
    given = given_db_config
    # An empty object says nothing: the open connection's settings stand in for it.
    db_config = given if isinstance(given, dict) and given else (database.current_config() or {})
    inputs = {
        "db_kind": db_config.get("database_type") or engines.DEFAULT.ID,
        "db_host": db_config.get("host"),
        "db_name": db_config.get("database"),
        "tables": manifest.get("tables") or [],
        "api_type": api_type,
    }
    generation_id = folder.name  # a picked-up bundle is known by the id it was picked up under
    with _lock:
        old = _servers.get(generation_id)
    if old is not None:  # the same generation again: only its own server makes way
        launch.terminate(old)
    server = Server(key, generation_id, name, folder, manifest, db_config, inputs)
    if old is not None:
        server.lan_ip = old.lan_ip
        server.generation_lock, old.generation_lock = old.generation_lock, None
        old.release()
    _hold_to_start(server)
    with _lock:
        _servers[generation_id] = server
    try:
        launch.launch(server, old.port if old is not None and old.lan_ip else None)
    except SidecarError:
        server.release()
        with _lock:  # a server that never ran is not listed
            if _servers.get(generation_id) is server:
                del _servers[generation_id]
        raise
    save_state()
    return server.describe()


def _hold_to_start(server: Server) -> None:
    for attempt in range(2):
        try:
            return server.hold()
        except kept.LockRefused as refused:
            if attempt:  # the path that was no lock file was set aside; one that comes back again is refused
                raise SidecarError("servers.start_failed", {"reason": str(refused), "log_tail": []}) from None
        except kept.LockHeld:
            raise SidecarError(
                "servers.start_failed",
                {"reason": "another sidecar on this data folder runs this server", "log_tail": []},
            ) from None


def stop(server: Server) -> None:
    launch.terminate(server)
    server.release()
    server.lost_reason = None  # a lost server that was seen leaves the list
    save_state()


def restart(server: Server) -> ServerEntry:
    launch.terminate(server)
    server.lost_reason = None
    if server.db_config is None:  # taken over from an earlier run, which kept no settings
        server.db_config = database.current_config() or {}
    # The same port keeps the program's exposure entry pointing at this server.
    try:
        launch.launch(server, server.port)
    finally:
        save_state()
    return server.describe()


def changed() -> None:
    """Records a change of a server's name for the next run."""
    save_state()


def listed() -> list:
    """The servers that run or died on their own, and those of the last run that did not come
    back (with the reason); a stopped one leaves the list."""
    _taken_over.wait()
    with _lock:
        return [s for s in _servers.values() if s.status() != "stopped" or s.lost_reason]


def set_exposure(server: Server, mode: str) -> ExposedServer:
    """ "lan" restarts the server on its port listening on the LAN address too; "local" on 127.0.0.1 only."""
    lan_ip = exposure.lan_address() if mode == "lan" else None
    if mode == "lan" and lan_ip is None:
        raise SidecarError("servers.no_lan_address", {"reason": "no network interface carries a default route"})
    if lan_ip != server.lan_ip:
        server.lan_ip = lan_ip
        if server.status() == "running":
            launch.terminate(server)
            try:
                launch.launch(server, server.port)
            finally:
                save_state()
    # The entry, and the exposure below.
    out = cast(ExposedServer, server.describe())
    out["mode"] = mode
    out["lan_ip"] = lan_ip
    out["public_port"] = server.port
    return out


def running() -> list:
    """The running servers, the newest first."""
    _taken_over.wait()
    with _lock:
        found = [s for s in _servers.values() if s.status() == "running"]
    return sorted(found, key=lambda s: s.started_at or 0, reverse=True)


def active() -> list:
    """The running servers, as they were started."""
    _taken_over.wait()
    with _lock:
        return [s for s in _servers.values() if s.status() == "running"]


def _same_tables(given, served):
    """A qualified name matches the same qualified name; a bare one (an engine without schemas) the bare name."""

    def match(name, qualified):
        return name == qualified if "." in name else name == qualified.split(".", 1)[1]

    return len(given) == len(served) and all(any(match(g, q) for q in served) for g in given)


def find_conflict(inputs: dict) -> Conflict:
    """A running server of the same API type over any of the same tables, compared by qualified name."""
    tables = [t for t in inputs.get("tables") or [] if isinstance(t, str)]
    _taken_over.wait()
    with _lock:
        candidates = [
            s
            for s in _servers.values()
            if s.status() == "running"
            and s.manifest.get("api_type") == inputs.get("api_type")
            and any(_same_tables([t], [q]) for t in tables for q in s.qualified_tables())
        ]
    if not candidates:
        return {"match": "none"}
    candidates.sort(key=lambda s: _same_tables(tables, s.qualified_tables()), reverse=True)
    server = candidates[0]
    same = _same_tables(tables, server.qualified_tables()) and (
        server.inputs.get("db_host"),
        server.inputs.get("db_name"),
    ) == (inputs.get("db_host"), inputs.get("db_name"))
    info = server.describe()
    match: Literal["different_inputs", "drift", "silent_attach"]
    if not same:
        match = "different_inputs"
    elif info["current_hash"] != info["start_hash"]:
        match = "drift"
    else:
        match = "silent_attach"
    return {
        "match": match,
        "display_name": info["display_name"],
        "port": info["port"],
        "generation_id": info["generation_id"],
        "server_key": info["server_key"],
        "start_hash": info["start_hash"],
        "current_hash": info["current_hash"],
    }


def follow_log(server: Server, count: int, cancelled) -> Iterator[logs.LogLines]:
    """The last `count` lines of the server's log, then new lines as they come, until the server
    stops or `cancelled` is set."""
    return logs.follow_log(server.log_path, count, cancelled, lambda: server.status() == "running")


def stop_all() -> None:
    """The sidecar's orderly end (the program is gone): every server and other kept process ends
    with it."""
    _taken_over.wait()
    for _, _, stop_kind in state.kinds().values():
        stop_kind()
    save_state()
