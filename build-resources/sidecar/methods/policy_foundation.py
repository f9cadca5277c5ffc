"""The workspace default of the access policy's attribute schema: claim mappings {name, claim}."""

from typing import TypedDict

from .. import store
from ..errors import SidecarError
from ..registry import method


class ClaimMapping(TypedDict):
    name: str
    claim: str


class AttributeSchemaReply(TypedDict):
    attributeSchema: list[ClaimMapping]


class AttributeSchemaSaved(AttributeSchemaReply):
    ok: bool


_KEY = "policy_foundation.attribute_schema"


@method("policy_foundation.get")
def get(params, ctx) -> AttributeSchemaReply:
    return {"attributeSchema": store.get_setting(_KEY, [])}


@method("policy_foundation.put")
def put(params, ctx) -> AttributeSchemaSaved:
    schema = params.get("attributeSchema")
    if schema is None:
        schema = []
    valid = isinstance(schema, list) and all(
        isinstance(m, dict) and isinstance(m.get("name"), str) and isinstance(m.get("claim"), str) for m in schema
    )
    if not valid:
        raise SidecarError("policy_foundation.invalid_schema", {"reason": "expected a list of {name, claim} texts"})
    kept: list[ClaimMapping] = [{"name": m["name"].strip(), "claim": m["claim"].strip()} for m in schema]
    store.set_setting(_KEY, kept)
    return {"ok": True, "attributeSchema": kept}
