"""What a generation serves: the endpoints of a generation request (domain/generation_request.py),
from the open connection's catalogue (or from a custom query), with each column's kind,
nullability, key and what its type allows."""

from ..errors import SidecarError
from .. import engines, styles
from ..engines import module as engine_module
from ..styles.common import identifier, json_type, route_segment
from . import database, query

_identifier = identifier


# ---- the engine --------------------------------------------------------------------------------


def connection_engine():
    """The open connection's engine, whose catalogue the types and facts come from."""
    return database.current_engine() or engines.DEFAULT.ID


def _engine(engine_id):
    """The module of an engine id; the default engine's for one without a driver module."""
    return engine_module(engine_id) or engines.DEFAULT


def _kinds(engine, types):
    kind_of = _engine(engine).column_kind
    kinds, arrays = {}, {}
    for column, text in types.items():
        kinds[column], arrays[column] = kind_of(text)
    return kinds, arrays


def _forms(engine, types):
    """{column: the text form of its values} where that is more than plain text."""
    form_of = _engine(engine).value_form
    return {column: form for column, text in types.items() if (form := form_of(text)) is not None}


# ---- what to generate ------------------------------------------------------------------------


def _check_names(tables):
    """The bundle's records are keyed by bare table name: two tables sharing one could not be told
    apart, so a rename or a mask of one would land on the other."""
    seen: dict = {}
    for choice in tables:
        other = seen.setdefault(choice.table, choice)
        if other is not choice:
            raise SidecarError(
                "gen.schema_incompatible",
                {
                    "reason": f"Tables {other.label} and {choice.label} share the name {choice.table}: "
                    "a bundle can serve only one of them",
                    "tables": [other.label, choice.label],
                },
            )


def _check_mapping(e, mapping):
    """Filters and sorts only on columns whose type allows them, so no documented value fails."""
    asked = [(c, "filtered", e["comparable"]) for c in mapping.filterable]
    asked += [(c, "sorted", e["orderable"]) for c in mapping.sortable]
    if mapping.default_sort and isinstance(mapping.default_sort.get("column"), str):
        asked.append((mapping.default_sort["column"], "sorted", e["orderable"]))
    for column, verb, allowed in asked:
        if column in e["db_types"] and column not in allowed:
            db_type = e["db_types"][column]
            lacks = "equality" if verb == "filtered" else "order"
            raise SidecarError(
                "gen.schema_incompatible",
                {
                    "reason": f"Column {column} ({db_type}) of {e['schema']}.{e['table']} cannot be {verb}: "
                    f"the database has no {lacks} for {db_type}",
                    "table": e["table"],
                    "schema": e["schema"],
                    "column": column,
                    "type": db_type,
                },
            )


def _endpoint_for_table(request, schema, table, columns, facts, engine=engines.DEFAULT.ID):
    mapping = request.mapping(table)
    selected = list(request.columns_of(table))
    known = [c["name"] for c in columns]
    missing = [c for c in selected if c not in known]
    if missing:
        raise SidecarError("gen.schema_incompatible", {"table": table, "schema": schema, "missing_columns": missing})
    chosen = [c["name"] for c in columns if not selected or c["name"] in selected]
    keys = facts["keys"] or [c["name"] for c in columns if c.get("primary_key")]
    # A key that is not wholly served cannot address a row.
    keys = keys if all(k in chosen for k in keys) else []
    kinds, arrays = _kinds(engine, {c: facts["types"].get(c, "text") for c in chosen})
    name = mapping.endpoint_name
    module = _engine(engine)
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
        "bounds": {c: b for c in chosen if (b := module.int_bounds(facts["types"].get(c, "text"))) is not None},
        "enums": {c: v for c, v in (facts.get("enums") or module.enum_labels(facts["types"])).items() if c in chosen},
        # The text form of values where it is more than text (dates, times, WKT), which the
        # documents state and the servers read filters in.
        "forms": _forms(engine, {c: facts["types"].get(c, "text") for c in chosen}),
        # The columns JSON carries as the text of their digits (64-bit integers, exact decimals).
        "digits_as_text": [c for c in chosen if engines.digits_as_text(module, facts["types"].get(c, "text"))],
        # Columns read as another type, where their own text is not their value (money's amount).
        "read_as": {c: t for c in chosen if (t := module.read_as(facts["types"].get(c, "text"))) is not None},
        # The columns whose type has an order, and those whose values compare for equality: the
        # only ones a list may be sorted and filtered on.
        "orderable": [c for c in chosen if facts["orderable"].get(c, False)],
        "comparable": [c for c in chosen if facts["comparable"].get(c, False)],
        "types": {c: mapping.type_overrides.get(c) or json_type(kinds[c]) for c in chosen},
        "type_overrides": dict(mapping.type_overrides),
        "key_columns": keys,
        "primary_key": keys[0] if len(keys) == 1 else None,
        "renames": dict(mapping.renames),
        "masked": request.masked(table),
        "omitted": list(request.omitted_columns_by_table.get(table, ())),
        "filterable": list(mapping.filterable),
        "mandatory_filters": list(mapping.mandatory_filters),
        "sortable": list(mapping.sortable),
        "default_sort": mapping.default_sort,
        "policy": request.mutation_policy_by_table.get(table, "read_only"),
    }
    _check_mapping(endpoint, mapping)
    # A style may refuse an endpoint its server cannot serve.
    styles.check_endpoint(request.api_type, endpoint)
    return endpoint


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
    e.setdefault("read_as", {})
    e.setdefault("forms", _forms(connection_engine(), e.get("db_types") or {}))
    e.setdefault("digits_as_text", [c for c in e["columns"] if e["kinds"].get(c) in ("int64", "decimal")])
    # Made before types were asked what they allow: every column, as those servers did.
    e.setdefault("orderable", [] if e.get("custom_query") else list(e["columns"]))
    e.setdefault("comparable", [] if e.get("custom_query") else list(e["columns"]))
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


def _check_routes(out):
    """Each endpoint needs a route and a name of its own in every style."""
    for key, words in (("route", "be served at /"), ("path", "be named ")):
        seen: dict = {}
        for e in out:
            other = seen.setdefault(e[key], e)
            if other is not e:
                raise SidecarError(
                    "gen.schema_incompatible",
                    {
                        "reason": f"Tables {other['schema']}.{other['table']} and {e['schema']}.{e['table']} "
                        f"would both {words}{e[key]}",
                        "paths": [x["path"] for x in out],
                    },
                )


def endpoints(request):
    """The endpoints of a generation request, from the open connection."""
    custom = request.custom_query
    if custom is not None and custom.strip() and not request.tables:
        cols, _ = query.preview(custom, 0)
        if not cols:
            raise SidecarError("gen.schema_incompatible", {"reason": "the query returns no columns"})
        selected = request.selected_columns
        chosen = [c for c in cols if not selected or c["name"] in selected]
        kinds, arrays = _kinds(connection_engine(), {c["name"]: c["type"] for c in chosen})
        name = request.endpoint_name or "custom_query"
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
                "forms": _forms(connection_engine(), {c["name"]: c["type"] for c in chosen}),
                "digits_as_text": [
                    c["name"] for c in chosen if engines.digits_as_text(_engine(connection_engine()), c["type"])
                ],
                "read_as": {
                    c["name"]: t for c in chosen if (t := _engine(connection_engine()).read_as(c["type"])) is not None
                },
                # A query's list takes paging only.
                "orderable": [],
                "comparable": [],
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
    if not request.tables:
        raise SidecarError("gen.no_tables_selected", {"reason": "choose a table, several tables or a custom query"})
    _check_names(request.tables)
    wanted = [(t.schema, t.table) for t in request.tables]
    resolved, found, facts = database.run(lambda cur: _read_tables(cur, wanted))
    engine = connection_engine()
    out = [_endpoint_for_table(request, s, t, found[(s, t)], f, engine) for (s, t), f in zip(resolved, facts)]
    _check_routes(out)
    return out
