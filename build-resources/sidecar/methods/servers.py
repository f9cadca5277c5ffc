"""Preview server methods over domain/servers/: start, stop, restart, rename, list, exposure,
conflicts, the log's tail and test tokens for the access rules."""

from typing import Iterator, TypedDict

from ..domain import preview_tokens, servers
from ..domain.preview_tokens import PreviewToken
from ..domain.servers import Conflict, ExposedServer, ServerEntry, Unlisted
from ..domain.servers.logs import LogLines
from ..errors import SidecarError
from ..registry import method


class ServerStoppedReply(TypedDict):
    stopped: bool
    server_key: str
    generation_id: str | None


class ServersReply(TypedDict):
    servers: list[ServerEntry]


class ListedServersReply(ServersReply):
    unlisted: Unlisted


@method("servers.start")
def start(params, ctx) -> ServerEntry:
    return servers.start(
        params.get("generation_id"),
        params.get("table_name"),
        params.get("api_type"),
        params.get("display_name"),
        params.get("db_config"),
    )


@method("servers.stop")
def stop(params, ctx) -> ServerStoppedReply:
    server = servers.find(params.get("generation_id"), params.get("server_key"))
    servers.stop(server)
    return {"stopped": True, "server_key": server.key, "generation_id": server.generation_id}


@method("servers.restart")
def restart(params, ctx) -> ServerEntry:
    return servers.restart(servers.find(params.get("generation_id")))


@method("servers.rename")
def rename(params, ctx) -> ServerEntry:
    name = params.get("display_name")
    if not isinstance(name, str) or not name.strip():
        raise SidecarError("servers.invalid_name", {"display_name": name})
    server = servers.find(params.get("generation_id"))
    server.display_name = name.strip()
    servers.changed()
    return server.describe()


@method("servers.list")
def list_servers(params, ctx) -> ListedServersReply:
    """The servers, and how many of the last run's that did not come back are not listed (with why)."""
    return {"servers": [s.describe() for s in servers.listed()], "unlisted": servers.unlisted()}


@method("servers.set_exposure")
def set_exposure(params, ctx) -> ExposedServer:
    mode = params.get("mode")
    if mode not in ("local", "lan"):
        raise SidecarError("servers.invalid_mode", {"mode": mode})
    return servers.set_exposure(servers.find(params.get("generation_id"), params.get("server_key")), mode)


@method("servers.active")
def active(params, ctx) -> ServersReply:
    return {"servers": [s.describe() for s in servers.active()]}


@method("servers.find_conflict")
def find_conflict(params, ctx) -> Conflict:
    return servers.find_conflict(params.object("inputs"))


@method("servers.log_tail", stream=True)
def log_tail(params, ctx) -> Iterator[LogLines]:
    """The last lines of the server's log, then new lines as they come, until the server stops."""
    server = servers.find(params.get("generation_id"))
    count = params.get("tail_lines")
    count = count if isinstance(count, int) and count >= 0 else 200
    yield from servers.follow_log(server, count, ctx.cancelled)


@method("servers.preview_token")
def preview_token(params, ctx) -> PreviewToken:
    """A short-lived token for the claims the user typed, signed with the preview secret."""
    return preview_tokens.make_token(params.get("claims"), params.get("ttl_seconds"))
