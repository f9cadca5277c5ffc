"""API generation, artifacts, publishing and regeneration.

Bundle layout (for the server starter). A generation writes <data>/bundles/<generation_id>/:
  manifest.json     generation_id, api_type, api_name, bundle_name, tables, files, and for every
                    type with a server (all but MCP) "preview": {"argv": ["{python}", "server.py"], "cwd": "{bundle}",
                                "env": {CORVANE_DB_ENGINE, CORVANE_DB_HOST, CORVANE_DB_PORT, CORVANE_DB_NAME,
                                        CORVANE_DB_USER, CORVANE_DB_SSLMODE},
                                "secret_env": {"CORVANE_DB_PASSWORD": "password"},
                                "port_env": "PORT", "health": "http" | "grpc",
                                "health_path": "/health"}
                    "{python}" is the interpreter with the drivers, "{bundle}" this folder; the starter
                    sets PORT and CORVANE_DB_PASSWORD (from the page's db_config "password"), which
                    is never written into the bundle. The server prints "listening on <port>".
  api_config.json   the endpoints the server serves (tables, columns, kinds, keys, mapping, masks,
                    policy) and the names the documents give them
  openapi.json | <name>.proto | service.wsdl | schema.graphql | mcp_manifest.json   by api_type
  server.py, preview_runtime.py   the preview server of the type and what all servers share
                    (gRPC adds grpc_runtime.py and reflection.proto)
  README.md
and the archive <data>/bundles/<generation_id>.zip (the reply's artifact_path).
"""

import base64
import hashlib
import io
import json
import uuid
import zipfile
from pathlib import Path

from .. import api_documents as docs, cloud, session
from ..bundle_files import bundles_dir
from ..engines import mysql
from ..errors import SidecarError
from ..registry import method
from . import database, history

API_TYPES = ("rest", "soap", "graphql", "grpc", "mcp")
LIB_VERSION = docs.LIB_VERSION
# The only language the bundles are written in; the page's choice is not sent with the request.
BUNDLE_LANGUAGE = "python"
TEMPLATES = Path(__file__).resolve().parent.parent / "bundles"
_OVERRIDES = ("string", "integer", "number", "boolean", "object")
_identifier = docs.identifier


def _text_list(value):
    return [v for v in value if isinstance(v, str)] if isinstance(value, list) else []


def _dict(value):
    return value if isinstance(value, dict) else {}


# ---- column facts by engine ------------------------------------------------------------------

_POSTGRES_FACTS_SQL = """
SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull,
       array_position(i.indkey::int2[], a.attnum)
FROM pg_attribute a
LEFT JOIN pg_index i ON i.indrelid = a.attrelid AND i.indisprimary
WHERE a.attrelid = to_regclass(format('%%I.%%I', %s, %s)) AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum
"""


def _postgres_facts(cur, schema, table):
    """{"types": {column: type text}, "nullable": {column: bool}, "keys": [key columns in key order]}."""
    cur.execute(_POSTGRES_FACTS_SQL, (schema, table))
    rows = cur.fetchall()
    return {"types": {r[0]: r[1] for r in rows}, "nullable": {r[0]: bool(r[2]) for r in rows},
            "keys": [r[0] for r in sorted((r for r in rows if r[3] is not None), key=lambda r: r[3])]}


FACTS_BY_ENGINE = {"postgresql": _postgres_facts, "postgres": _postgres_facts, "mysql": mysql.column_facts}


def _engine():
    """The open connection's engine, whose catalogue the types and facts come from."""
    return database.current_engine() or "postgres"


def _kinds(engine, types):
    kind_of = docs.KIND_BY_ENGINE[engine]
    kinds, arrays = {}, {}
    for column, text in types.items():
        kinds[column], arrays[column] = kind_of(text)
    return kinds, arrays


# ---- what to generate ------------------------------------------------------------------------

def _sources(params):
    """[(schema, table)] chosen by the page, in its order."""
    names = params.get("table_names")
    if isinstance(names, list) and names:
        schemas = params.get("schemas") if isinstance(params.get("schemas"), list) else []
        out = []
        for i, name in enumerate(names):
            if not isinstance(name, str) or not name:
                continue
            schema = schemas[i] if i < len(schemas) and isinstance(schemas[i], str) and schemas[i] else None
            out.append((schema or params.get("schema") or None, name))
        return out
    name = params.get("table_name")
    if isinstance(name, str) and name:
        return [(params.get("schema") or None, name)]
    return []


def _endpoint_for_table(params, schema, table, columns, facts, engine="postgres"):
    masks_by_table = _dict(params.get("masked_columns_by_table"))
    policy_masks = _dict(_dict(params.get("abac_policy")).get("masks_by_table"))
    mapping = _dict(_dict(params.get("field_mapping_by_table")).get(table))
    selected = _text_list(_dict(params.get("selected_columns_by_table")).get(table))
    if not selected and not isinstance(params.get("table_names"), list):
        selected = _text_list(params.get("selected_columns"))
    known = [c["name"] for c in columns]
    missing = [c for c in selected if c not in known]
    if missing:
        raise SidecarError("gen.schema_incompatible", {"table": table, "schema": schema, "missing_columns": missing})
    chosen = [c["name"] for c in columns if not selected or c["name"] in selected]
    keys = facts["keys"] or [c["name"] for c in columns if c.get("primary_key")]
    # A key that is not wholly served cannot address a row.
    keys = keys if all(k in chosen for k in keys) else []
    overrides = {k: v for k, v in _dict(mapping.get("type_overrides")).items() if v in _OVERRIDES}
    renames = {k: v for k, v in _dict(mapping.get("column_renames")).items() if isinstance(v, str) and v}
    policy = _dict(params.get("mutation_policy_by_table")).get(table)
    kinds, arrays = _kinds(engine, {c: facts["types"].get(c, "text") for c in chosen})
    name = mapping.get("endpoint_name") if isinstance(mapping.get("endpoint_name"), str) else None
    endpoint = {
        "path": _identifier(name or table, "items"),
        "route": docs.route_segment(name or table) or "items",
        "schema": schema,
        "table": table,
        "columns": chosen,
        "kinds": kinds,
        "arrays": arrays,
        "nullable": {c: facts["nullable"].get(c, True) for c in chosen},
        "types": {c: overrides.get(c) or docs.json_type(kinds[c]) for c in chosen},
        "type_overrides": overrides,
        "key_columns": keys,
        "primary_key": keys[0] if len(keys) == 1 else None,
        "renames": renames,
        "masked": sorted(set(_text_list(masks_by_table.get(table))) | set(_text_list(policy_masks.get(table)))),
        "omitted": _text_list(_dict(params.get("omitted_columns_by_table")).get(table)),
        "filterable": _text_list(mapping.get("filterable_columns")),
        "mandatory_filters": _text_list(mapping.get("mandatory_filters")),
        "sortable": _text_list(mapping.get("sortable_columns")),
        "default_sort": mapping.get("default_sort") if isinstance(mapping.get("default_sort"), dict) else None,
        "policy": policy if policy in ("read_only", "read_write", "locked") else "read_only",
    }
    _check_policy(params, endpoint)
    return endpoint


def _check_policy(params, e):
    """gRPC masks are text: a masked number would not fit its field."""
    if params.get("api_type") != "grpc":
        return
    numeric = [c for c in e["masked"] if c in e["kinds"] and docs.json_type(e["kinds"][c]) in ("integer", "number", "boolean")]
    if numeric:
        raise SidecarError("gen.schema_incompatible", {"table": e["table"], "reason": "gRPC cannot mask numeric columns",
                                                       "masked_numeric_columns": numeric})


def complete_endpoint(e):
    """Fills what endpoints stored by earlier versions lack."""
    e = dict(e)
    e.setdefault("kinds", {c: {"integer": "int64", "number": "decimal", "boolean": "boolean", "object": "json"}
                           .get(e.get("types", {}).get(c), "string") for c in e["columns"]})
    e.setdefault("arrays", {c: False for c in e["columns"]})
    e.setdefault("nullable", {c: True for c in e["columns"]})
    e.setdefault("type_overrides", {})
    e.setdefault("key_columns", [e["primary_key"]] if e.get("primary_key") else [])
    e.setdefault("route", docs.route_segment(e["path"]))
    return e


def _endpoints(params):
    query = params.get("custom_query")
    sources = _sources(params)
    if isinstance(query, str) and query.strip() and not sources:
        cols, _ = database.preview(query, 0)
        if not cols:
            raise SidecarError("gen.schema_incompatible", {"reason": "the query returns no columns"})
        selected = _text_list(params.get("selected_columns"))
        chosen = [c for c in cols if not selected or c["name"] in selected]
        kinds, arrays = _kinds(_engine(), {c["name"]: c["type"] for c in chosen})
        name = params.get("endpoint_name") or "custom_query"
        return [{
            "path": _identifier(name), "route": docs.route_segment(name),
            "schema": None, "table": None, "custom_query": query,
            "columns": [c["name"] for c in chosen], "kinds": kinds, "arrays": arrays,
            "nullable": {c["name"]: True for c in chosen},
            "types": {c["name"]: docs.json_type(kinds[c["name"]]) for c in chosen}, "type_overrides": {},
            "key_columns": [], "primary_key": None, "renames": {}, "masked": [], "omitted": [], "filterable": [],
            "mandatory_filters": [], "sortable": [], "default_sort": None, "policy": "read_only",
        }]
    if not sources:
        raise SidecarError("gen.no_tables_selected", {"reason": "choose a table, several tables or a custom query"})
    found = database.run(lambda cur: database.columns_of(cur, database.list_schemas(cur)))
    resolved = []
    for schema, table in sources:
        if schema is None:
            # A table named without its schema: the default one ("public", or MySQL's connected
            # database) first, else the first schema that has it.
            candidates = sorted(s for s, t in found if t == table)
            default = database.default_schema()
            schema = default if default in candidates else (candidates[0] if candidates else default)
        if (schema, table) not in found:
            raise SidecarError("gen.schema_incompatible", {"table": table, "schema": schema, "reason": "not found"})
        resolved.append((schema, table))
    engine = _engine()
    facts = database.run(lambda cur: [FACTS_BY_ENGINE[engine](cur, s, t) for s, t in resolved])
    out = [_endpoint_for_table(params, s, t, found[(s, t)], f, engine) for (s, t), f in zip(resolved, facts)]
    paths = [e["path"] for e in out]
    routes = [e["route"] for e in out]
    if len(set(paths)) != len(paths) or len(set(routes)) != len(routes):
        raise SidecarError("gen.bundle_name_taken", {"reason": "two tables map to one endpoint name", "paths": paths})
    return out


# ---- writing the bundle ----------------------------------------------------------------------

_SERVER_TEMPLATES = {"rest": "rest_server.py", "graphql": "graphql_server.py", "grpc": "grpc_server.py",
                     "soap": "soap_server.py"}


def _template(name):
    return (TEMPLATES / name).read_text(encoding="utf-8")


def _bundle_files(params, api_name, endpoints, cfg):
    api_type = params["api_type"]
    served = [dict(e, served=docs.served(api_name, e)) for e in endpoints]
    api_config = {"api_name": api_name, "api_type": api_type, "endpoints": served, "served": docs.served_api(api_name),
                  "abac_policy": params.get("abac_policy"), "enable_audit": params.get("enable_audit"),
                  "enable_rollback": params.get("enable_rollback"), "db_role": params.get("db_role")}
    files = {"api_config.json": json.dumps(api_config, indent=2, sort_keys=True) + "\n"}
    if api_type == "rest":
        files["openapi.json"] = json.dumps(docs.openapi(api_name, endpoints), indent=2) + "\n"
    elif api_type == "grpc":
        files[f"{docs.proto_package(api_name)}.proto"] = docs.proto(api_name, endpoints)
        files["grpc_runtime.py"] = _template("grpc_runtime.py")
        files["reflection.proto"] = _template("reflection.proto")
    elif api_type == "soap":
        files["service.wsdl"] = docs.wsdl(api_name, endpoints)
    elif api_type == "graphql":
        files["schema.graphql"] = docs.graphql(endpoints)
    elif api_type == "mcp":
        files["mcp_manifest.json"] = json.dumps(docs.mcp_manifest(api_name, endpoints), indent=2) + "\n"
    if api_type in _SERVER_TEMPLATES:
        files["server.py"] = _template(_SERVER_TEMPLATES[api_type])
        files["preview_runtime.py"] = _template("preview_runtime.py")
    files["README.md"] = (
        f"# {api_name}\n\nA {api_type.upper()} API over "
        + ", ".join(f"{e['schema']}.{e['table']}" if e["table"] else "a custom query" for e in endpoints)
        + ".\n" + ("\nRun: PORT=8080 CORVANE_DB_PASSWORD=... python3 server.py\n" if api_type in _SERVER_TEMPLATES else "")
    )
    return files


def _manifest(gen_id, params, api_name, endpoints, cfg, names):
    manifest = {
        "generation_id": gen_id, "api_type": params["api_type"], "api_name": api_name,
        "bundle_name": params.get("bundle_name") or api_name, "lib_version": LIB_VERSION, "language": BUNDLE_LANGUAGE,
        "tables": [e["table"] for e in endpoints if e["table"]],
        "schemas": [e["schema"] for e in endpoints if e["table"]],
        "endpoints": [e["path"] for e in endpoints], "files": sorted(names + ["manifest.json"]),
    }
    if params["api_type"] in _SERVER_TEMPLATES:
        manifest["preview"] = {
            "argv": ["{python}", "server.py"], "cwd": "{bundle}",
            "env": {"CORVANE_DB_ENGINE": _engine(),
                    "CORVANE_DB_HOST": cfg.get("host", ""), "CORVANE_DB_PORT": str(cfg.get("port", "")),
                    "CORVANE_DB_NAME": cfg.get("database", ""), "CORVANE_DB_USER": cfg.get("username", ""),
                    "CORVANE_DB_SSLMODE": cfg.get("sslmode", "prefer")},
            "secret_env": {"CORVANE_DB_PASSWORD": "password"},
            "port_env": "PORT", "health": "grpc" if params["api_type"] == "grpc" else "http",
            "health_path": "/health",
        }
    return manifest


# Deploy targets a bundle of each kind can run on: a long-running server needs a host or a container;
# an MCP bundle speaks on standard streams to the client that starts it.
_TARGETS = ["aws-ec2", "aws-ecs", "aws-eks", "onprem", "azure-container-apps"]
_ALL_TARGETS = ["aws-lambda"] + _TARGETS


def _targets(api_type):
    supported = ["onprem"] if api_type == "mcp" else list(_TARGETS)
    return supported, [t for t in _ALL_TARGETS if t not in supported]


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


def generate(params, source="local", extra=None):
    if not isinstance(params, dict):
        raise SidecarError("gen.template_error", {"reason": "parameters must be an object"})
    api_type = params.get("api_type")
    if api_type not in API_TYPES:
        raise SidecarError("gen.template_error", {"reason": "unknown api_type", "api_type": api_type,
                                                  "supported": list(API_TYPES)})
    gen_id = str(uuid.uuid4())
    cfg = database.current_config() or {}
    inputs = {k: v for k, v in params.items() if k != "_endpoints"}
    base = {
        "generation_id": gen_id, "user_sub": None, "generator_type": api_type,
        "db_kind": database.current_kind() or "postgres",
        "created_at": history.now_iso(), "source": source, "custom_query": params.get("custom_query"),
        "selected_columns": json.dumps(params.get("selected_columns") or []),
        "endpoint_name": params.get("endpoint_name"), "bundle_name": params.get("bundle_name"),
        "selected_schemas": json.dumps([s for s, _ in _sources(params)]),  # null: looked up
        "selected_language": BUNDLE_LANGUAGE,
        "options": json.dumps(inputs, sort_keys=True),
        "inputs_hash": hashlib.sha256(json.dumps(inputs, sort_keys=True).encode()).hexdigest(),
        "db_config_sanitized": json.dumps(database.sanitized(cfg)),
        "table_selections": json.dumps([t for _, t in _sources(params)]),
    }
    base.update(extra or {})
    try:
        endpoints = [complete_endpoint(e) for e in params["_endpoints"]] if isinstance(params.get("_endpoints"), list) \
            else _endpoints(params)
    except SidecarError as e:
        history.record(dict(base, status="error", error_code=e.code,
                            error_message=json.dumps(e.details) if e.details is not None else e.code))
        raise
    first = endpoints[0]
    api_name = params.get("bundle_name") or first["table"] or first["path"]
    files = _bundle_files(params, api_name, endpoints, cfg)
    manifest = _manifest(gen_id, params, api_name, endpoints, cfg, list(files))
    files["manifest.json"] = json.dumps(manifest, indent=2, sort_keys=True) + "\n"

    folder = bundles_dir() / gen_id
    folder.mkdir(parents=True)
    for name, content in files.items():
        (folder / name).write_text(content, encoding="utf-8")
    archive = bundles_dir() / f"{gen_id}.zip"
    data = _zip_dir(folder)
    archive.write_bytes(data)
    digest = hashlib.sha256(data).hexdigest()
    history.record(dict(base, status="success", local_path=str(folder), display_name=api_name,
                        generation_hash=_digest(files), bundle_name=params.get("bundle_name") or api_name,
                        artifact_path=str(archive)), files)
    return {
        "generation_id": gen_id, "api_type": api_type, "api_name": api_name,
        "artifact_path": str(archive), "source_path": str(folder),
        "files": sorted(files), "tables": manifest["tables"], "endpoints": manifest["endpoints"],
        "columns_count": sum(len(e["columns"]) - len([c for c in e["omitted"] if c in e["columns"]])
                             for e in endpoints),
        "bundle_digest": digest, "bundle_size": len(data), "lib_version": LIB_VERSION,
        "supported_targets": _targets(api_type)[0], "incompatible_targets": _targets(api_type)[1],
    }


@method("gen.generate")
def gen_generate(params, ctx):
    return generate(params)


@method("history.regenerate")
def regenerate(params, ctx):
    gen_id = params.get("generation_id") if isinstance(params, dict) else None
    rec = history.get_record(gen_id if isinstance(gen_id, str) else "")
    try:
        options = json.loads(rec.get("options") or "null")
    except ValueError:
        options = None
    if not isinstance(options, dict):
        raise SidecarError("history.not_regenerable", {"generation_id": gen_id, "reason": "no stored options"})
    # Rebuild from the endpoints the bundle was made of, so no open connection is needed.
    config_path = Path(rec.get("local_path") or "") / "api_config.json"
    stored = history.generated_files(gen_id).get("api_config.json")
    text = config_path.read_text(encoding="utf-8") if config_path.is_file() else stored
    if text:
        stored = [{k: v for k, v in e.items() if k != "served"} for e in json.loads(text)["endpoints"]]
        options = dict(options, _endpoints=stored)
    kind = rec.get("db_kind") or database.current_kind() or "postgres"
    reply = generate(options, source=rec.get("source") or "local", extra={"regenerated_from": gen_id, "db_kind": kind})
    return dict(reply, new_generation_id=reply["generation_id"], previous_generation_id=gen_id)


# ---- artifacts -------------------------------------------------------------------------------

def _artifact_bytes(path):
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


@method("gen.read_artifact_zip")
def read_artifact_zip(params, ctx):
    data, name = _artifact_bytes(params.get("artifact_path") if isinstance(params, dict) else None)
    return {"zip_base64": base64.b64encode(data).decode("ascii"), "size": len(data), "file_name": name}


@method("gen.save_artifact")
def save_artifact(params, ctx):
    params = params if isinstance(params, dict) else {}
    data, name = _artifact_bytes(params.get("artifact_path"))
    dest = params.get("destination")
    if not isinstance(dest, str) or not dest:
        raise SidecarError("gen.invalid_destination", {"destination": dest})
    target = Path(dest)
    if target.is_dir():
        target = target / name
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    except OSError as e:
        raise SidecarError("gen.save_failed", {"destination": dest, "message": str(e)}) from None
    return {"saved_path": str(target), "size": len(data)}


@method("gen.publish")
def publish(params, ctx):
    params = params if isinstance(params, dict) else {}
    gen_id = params.get("generation_id")
    rec = history.get_record(gen_id if isinstance(gen_id, str) else "")
    cloud.base_url()  # "velloc.not_configured" before anything is read or sent
    jwt, _ = session.current_jwt()
    if jwt is None:
        raise SidecarError("auth.not_signed_in")
    data, _ = _artifact_bytes(rec.get("artifact_path") or rec.get("local_path"))
    body = {"generation_id": gen_id, "bundle_name": params.get("bundle_name"), "api_type": params.get("api_type"),
            "user_sub": params.get("user_sub"), "archive": base64.b64encode(data).decode("ascii")}
    reply = cloud.call("POST", "/api/generations/publish", body, jwt=jwt)
    cloud_id = reply.get("generation_id") if isinstance(reply, dict) else None
    history.record(dict(rec, published=True, cloud_generation_id=cloud_id or gen_id,
                        cloud_s3_key=reply.get("s3_key") if isinstance(reply, dict) else None))
    return {"published": True, "generation_id": gen_id, "cloud": reply}
