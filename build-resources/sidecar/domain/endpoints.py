"""What a generation serves: the endpoints, read from the page's choices and the open connection's
catalogue (or from a custom query), with each column's kind, nullability and key."""

from ..errors import SidecarError
from ..params import as_object, text_list
from .. import engines, styles
from ..engines import module as engine_module
from ..styles.common import identifier, json_type, route_segment
from . import database, query

_OVERRIDES = ("string", "integer", "number", "boolean", "object")
_identifier = identifier


# ---- the engine --------------------------------------------------------------------------------


def connection_engine():
    """The open connection's engine, whose catalogue the types and facts come from."""
    return database.current_engine() or engines.DEFAULT.ID


def _kinds(engine, types):
    kind_of = engine_module(engine).column_kind
    kinds, arrays = {}, {}
    for column, text in types.items():
        kinds[column], arrays[column] = kind_of(text)
    return kinds, arrays


# ---- what to generate ------------------------------------------------------------------------


def sources(params):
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


def _endpoint_for_table(params, schema, table, columns, facts, engine=engines.DEFAULT.ID):
    masks_by_table = as_object(params.get("masked_columns_by_table"))
    policy_masks = as_object(as_object(params.get("abac_policy")).get("masks_by_table"))
    mapping = as_object(as_object(params.get("field_mapping_by_table")).get(table))
    selected = text_list(as_object(params.get("selected_columns_by_table")).get(table))
    if not selected and not isinstance(params.get("table_names"), list):
        selected = text_list(params.get("selected_columns"))
    known = [c["name"] for c in columns]
    missing = [c for c in selected if c not in known]
    if missing:
        raise SidecarError("gen.schema_incompatible", {"table": table, "schema": schema, "missing_columns": missing})
    chosen = [c["name"] for c in columns if not selected or c["name"] in selected]
    keys = facts["keys"] or [c["name"] for c in columns if c.get("primary_key")]
    # A key that is not wholly served cannot address a row.
    keys = keys if all(k in chosen for k in keys) else []
    overrides = {k: v for k, v in as_object(mapping.get("type_overrides")).items() if v in _OVERRIDES}
    renames = {k: v for k, v in as_object(mapping.get("column_renames")).items() if isinstance(v, str) and v}
    policy = as_object(params.get("mutation_policy_by_table")).get(table)
    kinds, arrays = _kinds(engine, {c: facts["types"].get(c, "text") for c in chosen})
    name = mapping.get("endpoint_name") if isinstance(mapping.get("endpoint_name"), str) else None
    endpoint = {
        "path": _identifier(name or table, "items"),
        "route": route_segment(name or table) or "items",
        "schema": schema,
        "table": table,
        "columns": chosen,
        "kinds": kinds,
        "arrays": arrays,
        "nullable": {c: facts["nullable"].get(c, True) for c in chosen},
        # The database's own type text (a domain's base type) and enum labels, for the documents.
        "db_types": {c: facts["types"].get(c, "text") for c in chosen},
        "dims": {c: v for c, v in (facts.get("dims") or {}).items() if c in chosen},
        # [lowest, highest] of the integer columns, which the documents state.
        "bounds": {
            c: b for c in chosen if (b := engine_module(engine).int_bounds(facts["types"].get(c, "text"))) is not None
        },
        "enums": {
            c: v
            for c, v in (facts.get("enums") or engine_module(engine).enum_labels(facts["types"])).items()
            if c in chosen
        },
        "types": {c: overrides.get(c) or json_type(kinds[c]) for c in chosen},
        "type_overrides": overrides,
        "key_columns": keys,
        "primary_key": keys[0] if len(keys) == 1 else None,
        "renames": renames,
        "masked": sorted(set(text_list(masks_by_table.get(table))) | set(text_list(policy_masks.get(table)))),
        "omitted": text_list(as_object(params.get("omitted_columns_by_table")).get(table)),
        "filterable": text_list(mapping.get("filterable_columns")),
        "mandatory_filters": text_list(mapping.get("mandatory_filters")),
        "sortable": text_list(mapping.get("sortable_columns")),
        "default_sort": mapping.get("default_sort") if isinstance(mapping.get("default_sort"), dict) else None,
        "policy": policy if policy in ("read_only", "read_write", "locked") else "read_only",
    }
    _check_policy(params, endpoint)
    return endpoint


def _check_policy(params, e):
    """A style may refuse an endpoint its server cannot serve."""
    check = getattr(styles.STYLES.get(params.get("api_type")), "check_endpoint", None)
    if check is not None:
        check(e)


def complete_endpoint(e):
    """Fills what endpoints stored by earlier versions lack."""
    e = dict(e)
    e.setdefault(
        "kinds",
        {
            c: {"integer": "int64", "number": "decimal", "boolean": "boolean", "object": "json"}.get(
                e.get("types", {}).get(c), "string"
            )
            for c in e["columns"]
        },
    )
    e.setdefault("arrays", {c: False for c in e["columns"]})
    e.setdefault("nullable", {c: True for c in e["columns"]})
    e.setdefault("type_overrides", {})
    e.setdefault("key_columns", [e["primary_key"]] if e.get("primary_key") else [])
    e.setdefault("route", route_segment(e["path"]))
    return e


def _read_tables(cur, chosen):
    """(resolved [(schema, table)], their columns, their facts), reading only those tables."""
    engine = database.engine_module()
    unnamed = {t for s, t in chosen if s is None}
    located = engine.locate(cur, unnamed) if unnamed else []
    default = database.default_schema()
    resolved = []
    for schema, table in chosen:
        if schema is None:
            # A table named without its schema: the default one ("public", or MySQL's connected
            # database) first, else the first schema that has it.
            candidates = sorted(s for s, t in located if t == table)
            schema = default if default in candidates else (candidates[0] if candidates else default)
        resolved.append((schema, table))
    found = engine.columns_of(cur, {s for s, _ in resolved}, {t for _, t in resolved})
    for schema, table in resolved:
        if (schema, table) not in found:
            raise SidecarError("gen.schema_incompatible", {"table": table, "schema": schema, "reason": "not found"})
    return resolved, found, [engine.column_facts(cur, s, t) for s, t in resolved]


def endpoints(params):
    """The endpoints of a generation's parameters, from the open connection."""
    custom = params.get("custom_query")
    chosen_sources = sources(params)
    if isinstance(custom, str) and custom.strip() and not chosen_sources:
        cols, _ = query.preview(custom, 0)
        if not cols:
            raise SidecarError("gen.schema_incompatible", {"reason": "the query returns no columns"})
        selected = text_list(params.get("selected_columns"))
        chosen = [c for c in cols if not selected or c["name"] in selected]
        kinds, arrays = _kinds(connection_engine(), {c["name"]: c["type"] for c in chosen})
        name = params.get("endpoint_name") or "custom_query"
        return [
            {
                "path": _identifier(name),
                "route": route_segment(name),
                "schema": None,
                "table": None,
                "custom_query": custom,
                "columns": [c["name"] for c in chosen],
                "kinds": kinds,
                "arrays": arrays,
                "nullable": {c["name"]: True for c in chosen},
                "types": {c["name"]: json_type(kinds[c["name"]]) for c in chosen},
                "type_overrides": {},
                "key_columns": [],
                "primary_key": None,
                "renames": {},
                "masked": [],
                "omitted": [],
                "filterable": [],
                "mandatory_filters": [],
                "sortable": [],
                "default_sort": None,
                "policy": "read_only",
            }
        ]
    if not chosen_sources:
        raise SidecarError("gen.no_tables_selected", {"reason": "choose a table, several tables or a custom query"})
    resolved, found, facts = database.run(lambda cur: _read_tables(cur, chosen_sources))
    engine = connection_engine()
    out = [_endpoint_for_table(params, s, t, found[(s, t)], f, engine) for (s, t), f in zip(resolved, facts)]
    paths = [e["path"] for e in out]
    routes = [e["route"] for e in out]
    if len(set(paths)) != len(paths) or len(set(routes)) != len(routes):
        raise SidecarError("gen.bundle_name_taken", {"reason": "two tables map to one endpoint name", "paths": paths})
    return out
