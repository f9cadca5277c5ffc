"""Documentation sources of generated APIs, read from the bundles' own files."""

import json
from typing import Any, NotRequired, TypedDict

from ..domain import bundle_files, servers
from ..errors import SidecarError
from ..paths import sidecar_data_dir
from ..registry import method
from ..styles.common import route_segment

# An OpenAPI document: the bundle's own, or a small one of the table's list.
OpenApiDocument = dict[str, Any]


class SoapWsdlReply(TypedDict):
    server_running: bool
    # Why there is no WSDL.
    error: NotRequired[str]
    wsdl_xml: NotRequired[str]
    # Where the running server answers with it.
    wsdl_url: NotRequired[str]
    runtime_port: NotRequired[int]


class PickupManifestReply(TypedDict):
    bundle_name: str | None
    api_type: str | None
    tables: list[str]
    pickup_dir: str
    generation_id: str


def _columns_schema(columns_info):
    """An object schema from the page's column list ([{name, type}] or names)."""
    props: dict = {}
    for c in columns_info if isinstance(columns_info, list) else []:
        if isinstance(c, str):
            props[c] = {"type": "string"}
        elif isinstance(c, dict) and isinstance(c.get("name"), str):
            kind = (
                c.get("type")
                if c.get("type") in ("integer", "number", "boolean", "string", "object", "array")
                else "string"
            )
            # OpenAPI wants the items of every array schema.
            props[c["name"]] = {"type": "array", "items": {}} if kind == "array" else {"type": kind}
    return {"type": "object", "properties": props}


def _bundle(name, api_type):
    """The generation meant by a table or bundle name (or a generation id): the one whose server
    runs, else the newest."""
    by_id = bundle_files.bundle_by_id(name)
    if by_id and by_id[1].get("api_type") == api_type:
        return by_id
    running = [
        s
        for s in servers.running()
        if s.manifest.get("api_type") == api_type
        and name
        in (list(s.manifest.get("tables") or []) + [s.manifest.get("bundle_name"), s.manifest.get("api_name"), s.key])
    ]
    if running:
        return running[0].folder, running[0].manifest
    return bundle_files.latest_bundle(name, api_type)


@method("kessop.swagger_spec")
def swagger_spec(params, ctx) -> OpenApiDocument:
    table, api_type = params.get("table_name"), params.get("api_type") or "rest"
    found = _bundle(table, api_type)
    spec = None
    if found and (found[0] / "openapi.json").is_file():
        spec = json.loads((found[0] / "openapi.json").read_text(encoding="utf-8"))
    if spec is None:
        name = table or "items"
        spec = {
            "openapi": "3.0.3",
            "info": {"title": name, "version": "1.0.0"},
            "paths": {
                f"/api/{route_segment(name)}": {
                    "get": {
                        "summary": f"List {name}",
                        "responses": {
                            "200": {
                                "description": "OK",
                                "content": {
                                    "application/json": {
                                        "schema": {
                                            "type": "array",
                                            "items": _columns_schema(params.get("columns_info")),
                                        }
                                    }
                                },
                            }
                        },
                    }
                }
            },
        }
    if isinstance(params.get("server_base_url"), str) and params["server_base_url"]:
        spec["servers"] = [{"url": params["server_base_url"]}]
    return spec


@method("kessop.soap_wsdl")
def soap_wsdl(params, ctx) -> SoapWsdlReply:
    table = params.get("table_name")
    found = _bundle(table, "soap")
    if not found or not (found[0] / "service.wsdl").is_file():
        return {"server_running": False, "error": f"no SOAP bundle for {table}"}
    reply: SoapWsdlReply = {
        "server_running": False,
        "wsdl_xml": (found[0] / "service.wsdl").read_text(encoding="utf-8"),
    }
    running = [s for s in servers.running() if s.folder == found[0]]
    if running:
        reply["server_running"] = True
        reply["runtime_port"] = running[0].port
        reply["wsdl_url"] = f"http://127.0.0.1:{running[0].port}/?wsdl"
    return reply


@method("kessop.read_pickup_manifest")
def read_pickup_manifest(params, ctx) -> PickupManifestReply:
    gen_id = params.get("generation_id")
    if not isinstance(gen_id, str) or not gen_id or "/" in gen_id or gen_id.startswith("."):
        raise SidecarError("kessop.manifest_not_found", {"generation_id": gen_id})
    folder = sidecar_data_dir() / "pickups" / gen_id
    for name in ("manifest.json", "pickup_manifest.json"):
        try:
            manifest = json.loads((folder / name).read_text(encoding="utf-8"))
        except (OSError, ValueError):
            continue
        if isinstance(manifest, dict):
            return {
                "bundle_name": manifest.get("bundle_name"),
                "api_type": manifest.get("api_type"),
                "tables": manifest.get("tables") or [],
                "pickup_dir": str(folder),
                "generation_id": gen_id,
            }
    raise SidecarError("kessop.manifest_not_found", {"generation_id": gen_id})
