"""MCP methods over domain/mcp_previews.py: the client configuration and the live preview."""

from pathlib import Path
from typing import TypedDict

from ..domain import mcp_previews
from ..domain.mcp_previews import McpClientConfig, McpSendReply
from ..errors import SidecarError
from ..registry import method


class McpStartReply(TypedDict):
    preview_id: str
    pid: int


class McpStoppedReply(TypedDict):
    # False when no preview had that id.
    stopped: bool


def _bundle(params):
    folder = params.get("bundle_dir")
    if not isinstance(folder, str) or not (Path(folder) / "mcp_manifest.json").is_file():
        raise SidecarError("mcp.bundle_not_found", {"bundle_dir": folder})
    return Path(folder)


@method("mcp.client_config")
def client_config(params, ctx) -> McpClientConfig:
    folder = _bundle(params)
    return mcp_previews.client_config(folder, params.get("bundle_name") or folder.name, params.get("db_config"))


@method("mcp.preview_start")
def preview_start(params, ctx) -> McpStartReply:
    preview_id, pid = mcp_previews.start(_bundle(params), params.get("db_password"), params.get("role"))
    return {"preview_id": preview_id, "pid": pid}


@method("mcp.preview_send")
def preview_send(params, ctx) -> McpSendReply:
    return mcp_previews.send(params.get("preview_id"), params.get("message"))


@method("mcp.preview_stop")
def preview_stop(params, ctx) -> McpStoppedReply:
    return {"stopped": mcp_previews.stop(params.get("preview_id"))}
