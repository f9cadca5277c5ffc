"""Generation methods: generating a bundle (domain/bundle_writer.py), regenerating one, reading,
saving and publishing its archive."""

import base64
from pathlib import Path
from typing import Any, TypedDict

from .. import cloud, session
from ..domain import bundle_writer, history
from ..domain.generation_request import (
    FieldMapping,
    GenerationReply,
    GenerationRequest,
    RegenerateReply,
    TableChoice,
)
from ..errors import SidecarError
from ..params import Params, as_object, text_list
from ..registry import method

_OVERRIDES = ("string", "integer", "number", "boolean", "object")
_POLICIES = ("read_only", "read_write", "locked")


class ArtifactZipReply(TypedDict):
    # The archive in standard Base64.
    zip_base64: str
    size: int
    file_name: str


class SavedArtifactReply(TypedDict):
    saved_path: str
    size: int


class PublishedReply(TypedDict):
    published: bool
    generation_id: str
    # The cloud console's own answer, passed on as it came.
    cloud: Any


def _text(value):
    return value if isinstance(value, str) and value else None


def _flag(value):
    return value if isinstance(value, bool) else None


def _lists(value):
    """{table: [texts]} of an object of lists; anything else reads as none."""
    return {k: tuple(text_list(v)) for k, v in as_object(value).items()}


def _tables(params):
    """The chosen tables, in the caller's order: a list of names with their schemas, else one."""
    names = params.get("table_names")
    one_schema = _text(params.get("schema"))
    if isinstance(names, list) and names:
        schemas = params.get("schemas") if isinstance(params.get("schemas"), list) else []
        out = []
        for i, name in enumerate(names):
            if isinstance(name, str) and name:
                schema = _text(schemas[i]) if i < len(schemas) else None
                out.append(TableChoice(schema or one_schema, name))
        return tuple(out), True
    name = _text(params.get("table_name"))
    return ((TableChoice(one_schema, name),) if name else ()), False


def _mapping(value):
    m = as_object(value)
    sort = m.get("default_sort")
    return FieldMapping(
        endpoint_name=_text(m.get("endpoint_name")),
        filterable=tuple(text_list(m.get("filterable_columns"))),
        mandatory_filters=tuple(text_list(m.get("mandatory_filters"))),
        sortable=tuple(text_list(m.get("sortable_columns"))),
        default_sort=sort if isinstance(sort, dict) else None,
        renames={k: v for k, v in as_object(m.get("column_renames")).items() if isinstance(v, str) and v},
        type_overrides={k: v for k, v in as_object(m.get("type_overrides")).items() if v in _OVERRIDES},
    )


def read_request(params):
    """The request of "gen.generate" parameters (or of stored ones being made again)."""
    if not params.is_object:
        raise SidecarError("gen.template_error", {"reason": "parameters must be an object"})
    policy = params.get("abac_policy")
    if policy is not None and not isinstance(policy, dict):
        # A policy the bundle could not read would leave its API open.
        raise SidecarError("gen.template_error", {"reason": "abac_policy must be an object"})
    tables, several = _tables(params)
    return GenerationRequest(
        api_type=params.get("api_type") if isinstance(params.get("api_type"), str) else None,
        tables=tables,
        several=several,
        bundle_name=_text(params.get("bundle_name")),
        custom_query=params.get("custom_query") if isinstance(params.get("custom_query"), str) else None,
        endpoint_name=_text(params.get("endpoint_name")),
        selected_columns=tuple(text_list(params.get("selected_columns"))),
        selected_columns_by_table=_lists(params.get("selected_columns_by_table")),
        field_mapping_by_table={k: _mapping(v) for k, v in params.object("field_mapping_by_table").items()},
        masked_columns_by_table=_lists(params.get("masked_columns_by_table")),
        omitted_columns_by_table=_lists(params.get("omitted_columns_by_table")),
        mutation_policy_by_table={k: v for k, v in params.object("mutation_policy_by_table").items() if v in _POLICIES},
        abac_policy=policy,
        enable_audit=_flag(params.get("enable_audit")),
        enable_rollback=_flag(params.get("enable_rollback")),
        db_role=params.get("db_role") if isinstance(params.get("db_role"), str) else None,
        options={k: v for k, v in params.items() if k != "_endpoints"},
    )


@method("gen.generate")
def gen_generate(params, ctx) -> GenerationReply:
    return bundle_writer.generate(read_request(params))


@method("history.regenerate")
def regenerate(params, ctx) -> RegenerateReply:
    gen_id = params.get("generation_id")
    stored = bundle_writer.stored_generation(gen_id)
    return bundle_writer.regenerate(gen_id, read_request(Params(stored.options)), stored)


@method("gen.read_artifact_zip")
def read_artifact_zip(params, ctx) -> ArtifactZipReply:
    data, name = bundle_writer.artifact_bytes(params.get("artifact_path"))
    return {"zip_base64": base64.b64encode(data).decode("ascii"), "size": len(data), "file_name": name}


@method("gen.save_artifact")
def save_artifact(params, ctx) -> SavedArtifactReply:
    data, name = bundle_writer.artifact_bytes(params.get("artifact_path"))
    dest = params.text(
        "destination", nonempty=True, error=lambda v: SidecarError("gen.invalid_destination", {"destination": v})
    )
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
def publish(params, ctx) -> PublishedReply:
    gen_id = params.get("generation_id")
    rec = history.get_record(gen_id if isinstance(gen_id, str) else "")
    cloud.base_url()  # "velloc.not_configured" before anything is read or sent
    jwt, _ = session.current_jwt()
    if jwt is None:
        raise SidecarError("auth.not_signed_in")
    data, _ = bundle_writer.artifact_bytes(rec.get("artifact_path") or rec.get("local_path"))
    body = {
        "generation_id": gen_id,
        "bundle_name": params.get("bundle_name"),
        "api_type": params.get("api_type"),
        "user_sub": params.get("user_sub"),
        "archive": base64.b64encode(data).decode("ascii"),
    }
    reply = cloud.call("POST", "/api/generations/publish", body, jwt=jwt)
    cloud_id = reply.get("generation_id") if isinstance(reply, dict) else None
    history.record(
        dict(
            rec,
            published=True,
            cloud_generation_id=cloud_id or gen_id,
            cloud_s3_key=reply.get("s3_key") if isinstance(reply, dict) else None,
        )
    )
    return {"published": True, "generation_id": gen_id, "cloud": reply}
