"""The workspace default of the access policy's attribute schema: claim mappings {name, claim}."""

from .. import store
from ..errors import SidecarError
from ..registry import method

_KEY = "policy_foundation.attribute_schema"


@method("policy_foundation.get")
def get(params, ctx):
    return {"attributeSchema": store.get_setting(_KEY, [])}


@method("policy_foundation.put")
def put(params, ctx):
    schema = params.get("attributeSchema")
    if schema is None:
        schema = []
    valid = isinstance(schema, list) and all(
        isinstance(m, dict) and isinstance(m.get("name"), str) and isinstance(m.get("claim"), str) for m in schema
    )
    if not valid:
        raise SidecarError("policy_foundation.invalid_schema", {"reason": "expected a list of {name, claim} texts"})
    schema = [{"name": m["name"].strip(), "claim": m["claim"].strip()} for m in schema]
    store.set_setting(_KEY, schema)
    return {"ok": True, "attributeSchema": schema}
