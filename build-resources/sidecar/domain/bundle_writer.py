"""Writing a generation's bundle, its archive and its history record; regenerating from a record.

Bundle layout (for the server starter). A generation writes <data>/bundles/<generation_id>/:
  manifest.json     generation_id, api_type, api_name, bundle_name, tables, files, and for every
                    type with a server (all but MCP) "preview": {"argv": ["{python}", "server.py"], "cwd": "{bundle}",
                                "env": {CORVANE_DB_ENGINE, CORVANE_DB_HOST, CORVANE_DB_PORT, CORVANE_DB_NAME,
                                        CORVANE_DB_USER, CORVANE_DB_SSLMODE},
                                "secret_env": {"CORVANE_DB_PASSWORD": "password"},
                                "port_env": "PORT", "health": the style's ("http" | "grpc"),
                                "health_path": "/health"}
                    "{python}" is the interpreter with the drivers, "{bundle}" this folder; the starter
                    sets PORT and CORVANE_DB_PASSWORD (from the page's db_config "password"), which
                    is never written into the bundle. The server prints "listening on <port>".
  api_config.json   the endpoints the server serves (tables, columns, kinds, keys, mapping, masks,
                    policy) and the names the documents give them
  openapi.json | <name>.proto | service.wsdl | schema.graphql | mcp_manifest.json   by api_type
  server.py, preview_runtime/, preview_common.py   the preview server of the type, the package
                    all servers share and what it shares with the sidecar (gRPC adds
                    grpc_runtime.py and reflection.proto; an MCP bundle has no server.py but its
                    tool server mcp_server.py, which reads through preview_runtime/)
  README.md
and the archive <data>/bundles/<generation_id>.zip (the reply's artifact_path).
"""

import hashlib
import io
import json
import uuid
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, cast

from ..errors import SidecarError
from .. import engines, styles
from . import database, history
from .bundle_files import bundles_dir
from .endpoints import complete_endpoint, connection_engine, endpoints as read_endpoints
from .generation_request import GenerationReply, RegenerateReply

API_TYPES = tuple(styles.STYLES)
LIB_VERSION = styles.LIB_VERSION
# The only language the bundles are written in; the page's choice is not sent with the request.
BUNDLE_LANGUAGE = "python"
TEMPLATES = Path(__file__).resolve().parent.parent / "bundles"


def _template(name):
    return (TEMPLATES / name).read_text(encoding="utf-8")


def _runtime_files():
    """{bundle path: text} of the runtime package, copied whole into every bundle with a server,
    and of what it shares with the sidecar."""
    paths = [TEMPLATES / "preview_common.py", *sorted((TEMPLATES / "preview_runtime").rglob("*.py"))]
    return {p.relative_to(TEMPLATES).as_posix(): p.read_text(encoding="utf-8") for p in paths}


def _bundle_files(request, api_name, endpoints, cfg):
    api_type = request.api_type
    style = styles.STYLES[api_type]
    policy = request.abac_policy
    served = [dict(e, served=styles.served(api_name, e)) for e in endpoints]
    api_config = {
        "api_name": api_name,
        "api_type": api_type,
        "endpoints": served,
        "served": styles.served_api(api_name),
        "abac_policy": policy,
        "enable_audit": request.enable_audit,
        "enable_rollback": request.enable_rollback,
        "db_role": request.db_role,
    }
    files = {"api_config.json": json.dumps(api_config, indent=2, sort_keys=True) + "\n"}
    files.update(style.files(api_name, endpoints, policy, _template))
    if style.SERVER:
        files["server.py"] = _template(style.SERVER)
    # The MCP tool server reads through the same runtime, so its rules and masks are the servers'.
    files.update(_runtime_files())
    files["README.md"] = (
        f"# {api_name}\n\nA {api_type.upper()} API over "
        + ", ".join(f"{e['schema']}.{e['table']}" if e["table"] else "a custom query" for e in endpoints)
        + ".\n"
        + ("\nRun: PORT=8080 CORVANE_DB_PASSWORD=... python3 server.py\n" if style.SERVER else "")
        + style.README_NOTES
        + (_ACCESS_README.format(how=style.TOKEN_ROAD) if policy is not None else "")
    )
    return files


_ACCESS_README = """
## Access rules

Every call is checked against the access rules in api_config.json ("abac_policy"): what no rule
allows is refused, and masked columns are answered as "****". A caller sends its token as
{how}.

The token is an HS256 JWT signed with the secret in CORVANE_PREVIEW_JWT_SECRET; one with another
signature, another algorithm, or past its "exp" (or before its "nbf") is refused. Without a token a
caller is anonymous: only rules marked public let it in. The rules read "subject.role" from the
token's "role" claim and each "subject.attrs.<name>" from the claim its claim mapping names.

To try a rule in the program's preview, make a token in the preview panel ("Test token"): it holds
the role, sub and org you type, lasts 15 minutes and is signed with the secret the program made for
this install (the preview servers get it; it is never shown). Running the bundle yourself, choose
your own secret and sign tokens with it, for example:

    export CORVANE_PREVIEW_JWT_SECRET=$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')
    python3 - <<'PY'
    import base64, hashlib, hmac, json, os, time
    part = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    now = int(time.time())
    head = part(json.dumps({{"alg": "HS256", "typ": "JWT"}}).encode())
    body = part(json.dumps({{"sub": "me", "role": "admin", "iat": now, "nbf": now, "exp": now + 900}}).encode())
    key = os.environ["CORVANE_PREVIEW_JWT_SECRET"].encode()
    print(f"{{head}}.{{body}}." + part(hmac.new(key, f"{{head}}.{{body}}".encode(), hashlib.sha256).digest()))
    PY
"""


def _manifest(gen_id, request, api_name, endpoints, cfg, names):
    manifest = {
        "generation_id": gen_id,
        "api_type": request.api_type,
        "api_name": api_name,
        "bundle_name": request.bundle_name or api_name,
        "lib_version": LIB_VERSION,
        "language": BUNDLE_LANGUAGE,
        "tables": [e["table"] for e in endpoints if e["table"]],
        "schemas": [e["schema"] for e in endpoints if e["table"]],
        "endpoints": [styles.endpoint_name(request.api_type, e) for e in endpoints],
        "files": sorted(names + ["manifest.json"]),
    }
    style = styles.STYLES[request.api_type]
    if style.SERVER:
        manifest["preview"] = {
            "argv": ["{python}", "server.py"],
            "cwd": "{bundle}",
            "env": database.preview_env(cfg, connection_engine()),
            "secret_env": {"CORVANE_DB_PASSWORD": "password"},
            "port_env": "PORT",
            "health": styles.ROWS[request.api_type]["health"],
            "health_path": "/health",
        }
    return manifest


# Every deploy target a generation names; those a bundle runs on are its style's "targets" in the
# catalogue (a long-running server needs a host or a container, a tool server on standard streams
# the machine of the client that starts it), the rest are listed as incompatible.
ALL_TARGETS = ["aws-lambda", "aws-ec2", "aws-ecs", "aws-eks", "onprem", "azure-container-apps"]


def _targets(api_type):
    supported = list(styles.ROWS[api_type]["targets"])
    return supported, [t for t in ALL_TARGETS if t not in supported]


def _zip_dir(folder):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for path in sorted(Path(folder).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts:
                z.write(path, path.relative_to(folder).as_posix())
    return buf.getvalue()


def _digest(files):
    h = hashlib.sha256()
    for name in sorted(files):
        h.update(name.encode() + b"\0" + files[name].encode() + b"\0")
    return h.hexdigest()


def _served_tables(endpoints):
    """Each table with the columns its API serves (keys marked), so views of the record can list them."""
    tables = []
    for e in endpoints:
        if not e.get("table"):
            continue
        omitted = set(e.get("omitted") or [])
        keys = set(e.get("key_columns") or [])
        columns = [
            {"name": c, "validation_rules": ["primary_key"]} if c in keys else {"name": c}
            for c in e["columns"]
            if c not in omitted
        ]
        tables.append({"table": e["table"], "schema": e.get("schema"), "columns": columns})
    return json.dumps(tables) if tables else None


def _check_access(request, endpoints):
    """Rules name tables: a custom query has none, so a policy over it could not be enforced."""
    if request.abac_policy is None:
        return
    if any(e.get("custom_query") for e in endpoints):
        raise SidecarError("gen.schema_incompatible", {"reason": "access rules need tables; a custom query has none"})


def generate(request, source="local", extra=None, stored_endpoints=None) -> GenerationReply:
    """A bundle of `request` (a GenerationRequest); `stored_endpoints` make it again from what an
    earlier generation served, without asking the database."""
    api_type = request.api_type
    if api_type not in API_TYPES:
        raise SidecarError(
            "gen.template_error", {"reason": "unknown api_type", "api_type": api_type, "supported": list(API_TYPES)}
        )
    gen_id = str(uuid.uuid4())
    cfg = database.current_config() or {}
    inputs = request.options
    base = {
        "generation_id": gen_id,
        "user_sub": None,
        "generator_type": api_type,
        "db_kind": database.current_kind() or engines.DEFAULT.ID,
        "created_at": history.now_iso(),
        "source": source,
        "custom_query": request.custom_query,
        "selected_columns": json.dumps(list(request.selected_columns)),
        "endpoint_name": request.endpoint_name,
        "bundle_name": request.bundle_name,
        "selected_schemas": json.dumps([t.schema for t in request.tables]),  # null: looked up
        "selected_language": BUNDLE_LANGUAGE,
        "options": json.dumps(inputs, sort_keys=True),
        "inputs_hash": hashlib.sha256(json.dumps(inputs, sort_keys=True).encode()).hexdigest(),
        "db_config_sanitized": json.dumps(database.sanitized(cfg)),
        "table_selections": json.dumps([t.table for t in request.tables]),
    }
    base.update(extra or {})
    try:
        endpoints = (
            [complete_endpoint(e) for e in stored_endpoints]
            if stored_endpoints is not None
            else read_endpoints(request)
        )
        _check_access(request, endpoints)
    except SidecarError as e:
        history.record(
            dict(
                base,
                status="error",
                error_code=e.code,
                error_message=json.dumps(e.details) if e.details is not None else e.code,
            )
        )
        raise
    first = endpoints[0]
    api_name = request.bundle_name or first["table"] or first["path"]
    files = _bundle_files(request, api_name, endpoints, cfg)
    manifest = _manifest(gen_id, request, api_name, endpoints, cfg, list(files))
    files["manifest.json"] = json.dumps(manifest, indent=2, sort_keys=True) + "\n"

    folder = bundles_dir() / gen_id
    folder.mkdir(parents=True)
    for name, content in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(content, encoding="utf-8")
    archive = bundles_dir() / f"{gen_id}.zip"
    data = _zip_dir(folder)
    archive.write_bytes(data)
    digest = hashlib.sha256(data).hexdigest()
    history.record(
        dict(
            base,
            status="success",
            table_selections=_served_tables(endpoints) or base["table_selections"],
            local_path=str(folder),
            display_name=api_name,
            generation_hash=_digest(files),
            bundle_name=request.bundle_name or api_name,
            artifact_path=str(archive),
        ),
        files,
    )
    return {
        "generation_id": gen_id,
        "api_type": api_type,
        "api_name": api_name,
        "artifact_path": str(archive),
        "source_path": str(folder),
        "files": sorted(files),
        "tables": manifest["tables"],
        "endpoints": manifest["endpoints"],
        "columns_count": sum(
            len(e["columns"]) - len([c for c in e["omitted"] if c in e["columns"]]) for e in endpoints
        ),
        "bundle_digest": digest,
        "bundle_size": len(data),
        "lib_version": LIB_VERSION,
        "supported_targets": _targets(api_type)[0],
        "incompatible_targets": _targets(api_type)[1],
    }


@dataclass(frozen=True)
class StoredGeneration:
    """What an earlier generation was made of: the options it was sent and, when its bundle's
    configuration is still at hand, the endpoints it served."""

    options: dict
    endpoints: Optional[list]
    db_kind: str
    source: str


def stored_generation(gen_id):
    rec = history.get_record(gen_id if isinstance(gen_id, str) else "")
    try:
        options = json.loads(rec.get("options") or "null")
    except ValueError:
        options = None
    if not isinstance(options, dict):
        raise SidecarError("history.not_regenerable", {"generation_id": gen_id, "reason": "no stored options"})
    # Rebuilt from the endpoints the bundle was made of, so no open connection is needed.
    config_path = Path(rec.get("local_path") or "") / "api_config.json"
    stored = history.generated_files(gen_id).get("api_config.json")
    text = config_path.read_text(encoding="utf-8") if config_path.is_file() else stored
    endpoints = None
    if text:
        endpoints = [{k: v for k, v in e.items() if k != "served"} for e in json.loads(text)["endpoints"]]
    kind = rec.get("db_kind") or database.current_kind() or engines.DEFAULT.ID
    return StoredGeneration(options, endpoints, kind, rec.get("source") or "local")


def regenerate(gen_id, request, stored) -> RegenerateReply:
    """A new generation from the stored options (read as `request`) and endpoints of an earlier one."""
    reply = cast(
        RegenerateReply,
        generate(
            request,
            source=stored.source,
            extra={"regenerated_from": gen_id, "db_kind": stored.db_kind},
            stored_endpoints=stored.endpoints,
        ),
    )
    reply["new_generation_id"] = reply["generation_id"]
    reply["previous_generation_id"] = gen_id
    return reply


def artifact_bytes(path):
    """(bytes, file name) of an archive, or of a bundle folder zipped on the fly."""
    if not isinstance(path, str) or not path:
        raise SidecarError("gen.artifact_not_found", {"artifact_path": path})
    p = Path(path)
    if p.is_dir():
        return _zip_dir(p), p.name + ".zip"
    try:
        return p.read_bytes(), p.name
    except FileNotFoundError:
        raise SidecarError("gen.artifact_not_found", {"artifact_path": path}) from None
    except OSError as e:
        raise SidecarError("gen.artifact_unreadable", {"artifact_path": path, "message": str(e)}) from None
