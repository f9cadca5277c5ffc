"""Workspace methods: the cloud console's workspaces, drafts, artifacts and deployments."""

import base64
import io
import os
import zipfile
from pathlib import Path
from typing import Any, Literal, TypedDict

from .. import cloud, session
from ..errors import SidecarError
from ..registry import method

MAX_BUNDLE_BYTES = 50 * 1024 * 1024

# The cloud console's own JSON, passed on as it came: its shapes are the console's to keep.
ConsoleReply = Any


class HealthReply(TypedDict):
    ok: bool
    # The console's HTTP status.
    status: int


class ArtifactFile(TypedDict):
    """One file of a bundle: its text, or its bytes in Base64 when they are not UTF-8."""

    path: str
    content: str
    encoding: Literal["utf-8", "base64"]


def _jwt():
    jwt, _ = session.current_jwt()
    if jwt is None:
        raise SidecarError("auth.not_signed_in")
    return jwt


def _bundle_files(root):
    """Regular files under `root`, never following links out of it."""
    root = Path(root).resolve()
    total = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not os.path.islink(os.path.join(dirpath, d)))
        for name in sorted(filenames):
            path = Path(dirpath) / name
            if path.is_symlink() or not path.is_file():
                continue
            total += path.stat().st_size
            if total > MAX_BUNDLE_BYTES:
                raise SidecarError("velloc.bundle_too_large", {"limit": MAX_BUNDLE_BYTES})
            yield path.relative_to(root).as_posix(), path.read_bytes()


@method("velloc.health")
def health(params, ctx) -> HealthReply:
    status, reply = cloud.request("GET", "/api/health")
    return {"ok": 200 <= status < 300, "status": status}


@method("velloc.list_workspaces")
def list_workspaces(params, ctx) -> ConsoleReply:
    return cloud.call("GET", "/api/workspaces", jwt=_jwt())


@method("velloc.list_projects")
def list_projects(params, ctx) -> ConsoleReply:
    workspace = params.text("workspace_id")
    return cloud.call("GET", f"/api/workspaces/{cloud.quote(workspace)}/projects", jwt=_jwt())


@method("velloc.draft_artifacts_available")
def draft_artifacts_available(params, ctx) -> bool:
    reply = cloud.call("GET", "/api/drafts/available", jwt=_jwt())
    if isinstance(reply, dict):
        return bool(reply.get("available"))
    return bool(reply)


@method("velloc.read_artifact_files")
def read_artifact_files(params, ctx) -> list[ArtifactFile]:
    path = Path(params.text("artifact_path"))
    if path.is_dir():
        files = _bundle_files(path)
    elif zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            files = [(i.filename, z.read(i)) for i in z.infolist() if not i.is_dir()]
    else:
        raise SidecarError("velloc.artifact_not_found", {"path": str(path)})
    out: list[ArtifactFile] = []
    for rel, data in files:
        try:
            out.append({"path": rel, "content": data.decode("utf-8"), "encoding": "utf-8"})
        except UnicodeDecodeError:
            out.append({"path": rel, "content": base64.b64encode(data).decode("ascii"), "encoding": "base64"})
    return out


@method("velloc.save_draft_artifact")
def save_draft_artifact(params, ctx) -> ConsoleReply:
    workspace = params.text("workspace_id")
    body = {k: params.get(k) for k in ("files", "name", "version", "description", "metadata", "draftId", "wizardState")}
    return cloud.call("POST", f"/api/workspaces/{cloud.quote(workspace)}/drafts", body, jwt=_jwt())


def _archive(params):
    if params.get("artifact_zip") is not None:
        return bytes(params["artifact_zip"])
    path = params.get("artifact_path")
    if not isinstance(path, str):
        raise SidecarError("velloc.no_artifact")
    p = Path(path)
    if p.is_file():
        return p.read_bytes()
    if not p.is_dir():
        raise SidecarError("velloc.artifact_not_found", {"path": path})
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for rel, data in _bundle_files(p):
            z.writestr(rel, data)
    return buf.getvalue()


@method("velloc.publish_artifact")
def publish_artifact(params, ctx) -> ConsoleReply:
    workspace = params.text("workspace_id")
    jwt = _jwt()
    body = {k: params.get(k) for k in ("name", "version", "description", "metadata", "projectId")}
    body["archive"] = base64.b64encode(_archive(params)).decode("ascii")
    return cloud.call("POST", f"/api/workspaces/{cloud.quote(workspace)}/artifacts", body, jwt=jwt)


@method("velloc.deploy")
def deploy(params, ctx) -> ConsoleReply:
    workspace, project = params.text("workspaceId"), params.text("projectId")
    body = {
        "artifactId": params.get("artifactId"),
        "targetType": params.get("targetType"),
        "envOverrides": params.get("envOverrides"),
    }
    path = f"/api/workspaces/{cloud.quote(workspace)}/projects/{cloud.quote(project)}/deploy"
    return cloud.call("POST", path, body, jwt=_jwt())
