"""Preview server of a generated GraphQL bundle (graphql-core on the runtime's uvicorn serving and
database API).

POST /graphql takes {"query", "variables", "operationName"} as application/json; GET /graphql
takes the same as query parameters, and a browser asking for text/html gets the explorer page.
Per table: a list query (limit, offset) and a by-key query with one argument per key column.
A query text is parsed and validated once; a query that only reads fields of lists and rows
is answered from the rows' JSON as the runtime writes it, with no resolver per field; every other
one runs through the executor, its resolvers on the event loop. A request whose fields' limits add
up to more than MAX_ROWS rows is refused before anything is read. Settings as the preview_runtime
package describes them. Prints "listening on <port>" once ready.
"""

import asyncio
import collections
import logging
import re
import sys
from typing import Any
from urllib.parse import parse_qsl

from graphql import build_ast_schema, parse, validate
from graphql.error import GraphQLError, format_error
from graphql.execution import execute as run_query
from graphql.execution.executors.asyncio import AsyncioExecutor
from graphql.execution.utils import ExecutionContext, collect_fields
from graphql.execution.values import get_variable_values
from graphql.language import ast
from graphql.pyutils.default_ordered_dict import DefaultOrderedDict
from graphql.type import GraphQLEnumType, GraphQLNonNull, GraphQLScalarType
from graphql.utils.is_valid_literal_value import is_valid_literal_value
from graphql.utils.type_from_ast import type_from_ast
from graphql.utils.value_from_ast import value_from_ast

import preview_runtime as rt
from preview_runtime import ApiError

# Refusals are answers, not faults: keep the executor from logging a traceback for each.
logging.getLogger("graphql").setLevel(logging.CRITICAL)

SCHEMA = build_ast_schema(parse((rt.HERE / "schema.graphql").read_text(encoding="utf-8")))
MAX_QUERY_BYTES = 100 * 1024
# Deeper than any introspection a tool sends; the parser and the validation recurse per level.
MAX_DEPTH = 32
# A whole number of 64 bits has at most 20 digits and a sign; Int's are fewer.
_MAX_WHOLE_TEXT = 21
_BIG_LOW, _BIG_HIGH = -(2**63), 2**64 - 1
_UNSIGNED_HIGH = 2**32 - 1


def _literal(node):
    if isinstance(node, (ast.IntValue, ast.FloatValue, ast.StringValue)):
        return node.value
    if isinstance(node, ast.BooleanValue):
        return node.value
    if isinstance(node, ast.ListValue):
        return [_literal(v) for v in node.values]
    if isinstance(node, ast.ObjectValue):
        return {f.name.value: _literal(f.value) for f in node.fields}
    return None


def _scalar(name, parse_value, serialize=lambda v: v):
    t = SCHEMA.get_type(name)
    if t is None:
        return
    t.serialize = serialize  # by default the exact encoder writes the value
    t.parse_value = parse_value
    t.parse_literal = lambda node: parse_value(_literal(node))


def _whole(v):
    """A BigInt: a whole number of up to 64 bits, else None (the value does not fit)."""
    if isinstance(v, bool) or (isinstance(v, str) and len(v.strip()) > _MAX_WHOLE_TEXT):
        return None
    try:
        v = int(v)
    except (TypeError, ValueError):
        return None
    return v if _BIG_LOW <= v <= _BIG_HIGH else None


def _int_literal(node):
    """Int's literal, its digits weighed before they are converted."""
    if isinstance(node, ast.IntValue) and len(node.value) <= _MAX_WHOLE_TEXT:
        v = int(node.value)
        if -(2**31) <= v < 2**31:
            return v
    return None


def _decimal_out(v):
    """Decimals as the text of their digits; a double stays a number (non-finite ones by name)."""
    if isinstance(v, float) or v is None or isinstance(v, str):
        return v
    return rt.decimal_text(v)


def _unsigned(v):
    """An UnsignedInt: a whole number from 0 to 4294967295, else None (the value does not fit)."""
    v = _whole(v)
    return v if v is not None and 0 <= v <= _UNSIGNED_HIGH else None


# 64-bit integers and decimals travel as text, so a JavaScript client keeps every digit; an
# unsigned 32-bit one is a number it reads whole.
_scalar("BigInt", _whole, lambda v: None if v is None else str(v))
_scalar("UnsignedInt", _unsigned, lambda v: None if v is None else int(v))
_scalar("Decimal", lambda v: v if isinstance(v, (int, float, str)) and not isinstance(v, bool) else None, _decimal_out)
_scalar("Double", lambda v: v if isinstance(v, (int, float, str)) and not isinstance(v, bool) else None)
_scalar("JSON", lambda v: v)
SCHEMA.get_type("Int").parse_literal = _int_literal


class _Context:
    def __init__(self, authorization):
        self.authorization = authorization


def _fail(err):
    raise GraphQLError(err.message)


def _row_object(e, row):
    return {f["ident"]: v for f, v in rt.shape(e, row)}


def _list_resolver(e):
    async def resolve(root, info, limit=100, offset=0):
        try:
            rt.authorize(e, "search", info.context.authorization)
            if limit is None or limit < 0 or offset is None or offset < 0:
                raise ApiError(400, "bad_request", "limit and offset must not be negative")
            rows = await rt.DB.rows(e, limit=min(limit, rt.MAX_LIMIT), offset=offset)
        except ApiError as err:
            _fail(err)
        return [_row_object(e, r) for r in rows]

    return resolve


def _by_key_resolver(e):
    async def resolve(root, info, **args):
        try:
            rt.authorize(e, "read", info.context.authorization)
            key = rt.key_values(e, [args.get(k["ident"]) for k in e["served"]["keys"]])
            row = await rt.DB.row(e, key)
        except ApiError as err:
            _fail(err)
        return _row_object(e, row) if row is not None else None

    return resolve


def _field_resolver(name):
    return lambda source, info, **args: source.get(name)


for _e in rt.endpoints():
    fields = SCHEMA.get_query_type().fields
    fields[_e["served"]["graphql_list"]].resolver = _list_resolver(_e)
    if _e["served"]["keys"]:
        fields[_e["served"]["graphql_by_key"]].resolver = _by_key_resolver(_e)
    model = SCHEMA.get_type(_e["served"]["model"])
    for _f in _e["served"]["fields"]:
        model.fields[_f["ident"]].resolver = _field_resolver(_f["ident"])


# ---- queries ---------------------------------------------------------------------------------


class _Cache:
    """What was made of query texts, the least recently used dropped first once more than `entries`
    are kept or their keys weigh more than `weight` characters (a document takes about 80 times
    the size of its text)."""

    def __init__(self, entries, weight):
        self.entries, self.weight = entries, weight
        self._kept = collections.OrderedDict()
        self._weight = 0

    def get(self, key):
        found = self._kept.get(key)
        if found is not None:
            self._kept.move_to_end(key)
        return found

    def put(self, key, value):
        if self._kept.pop(key, None) is not None:
            self._weight -= len(key)
        self._kept[key] = value
        self._weight += len(key)
        while len(self._kept) > self.entries or self._weight > self.weight:
            dropped, _ = self._kept.popitem(last=False)
            self._weight -= len(dropped)


# Query text -> (document, errors or None, plan or None); a planned query's shape -> _Shape.
_DOCUMENTS = _Cache(256, 256 * 1024)


class _Plan:
    """A query that reads only fields of lists and rows: [(alias, endpoint, by key, [(argument,
    value node or _Slot)], the fields shown or None for the whole row)], and its variables'
    definitions [(name, scalar or enum type, required, default or _NONE)], None when one is of
    another type."""

    def __init__(self, fields, variables, definitions):
        self.fields, self.variables, self.definitions = fields, variables, definitions


_NONE = object()


def _declared(definitions):
    out = []
    for d in definitions:
        t = type_from_ast(SCHEMA, d.type)
        required = isinstance(t, GraphQLNonNull)
        named = t.of_type if isinstance(t, GraphQLNonNull) else t
        if not isinstance(named, (GraphQLScalarType, GraphQLEnumType)):
            return None
        default = _NONE if d.default_value is None else value_from_ast(d.default_value, t)
        out.append((d.variable.name.value, named, required, default))
    return out


def _variable_values(plan, inputs):
    """The variables as the executor coerces them, or None when it refuses them (and words why)."""
    if plan.variables is None:
        try:
            values = get_variable_values(SCHEMA, plan.definitions, inputs)
        except Exception:  # graphql-core's Int raises a bare Exception for a value outside 32 bits
            return None
        return None if isinstance(values, list) else values  # newer graphql-core lists the faults
    values = {}
    for name, named, required, default in plan.variables:
        value = inputs.get(name)
        if value is None:
            if required:
                return None
            if default is not _NONE:
                values[name] = default
            continue
        try:
            value = named.parse_value(value)
        except Exception:
            return None
        if value is None:
            return None
        values[name] = value
    return values


_QUERY_FIELDS = SCHEMA.get_query_type().fields
_LISTS = {e["served"]["graphql_list"]: e for e in rt.endpoints()}
_BY_KEY = {e["served"]["graphql_by_key"]: e for e in rt.endpoints() if e["served"]["keys"]}
# The arguments' defaults as the schema states them.
_DEFAULTS = {
    name: {a: arg.default_value for a, arg in field.args.items() if arg.default_value is not None}
    for name, field in _QUERY_FIELDS.items()
}


def _plan(document):
    operations = [d for d in document.definitions if isinstance(d, ast.OperationDefinition)]
    if len(operations) != 1 or len(document.definitions) != 1 or operations[0].operation != "query":
        return None
    operation = operations[0]
    if operation.directives:
        return None
    fields, answered = [], set()
    for node in operation.selection_set.selections:
        if not isinstance(node, ast.Field) or node.directives or node.selection_set is None:
            return None
        name = node.name.value
        e, by_key = (_BY_KEY[name], True) if name in _BY_KEY else (_LISTS.get(name), False)
        key = (node.alias or node.name).value
        if e is None or key in answered:
            return None  # the executor merges a name asked twice
        answered.add(key)
        by_ident = {f["ident"]: f for f in e["served"]["fields"]}
        chosen, shown = [], set()
        for sub in node.selection_set.selections:
            if not isinstance(sub, ast.Field) or sub.directives or sub.selection_set or sub.name.value not in by_ident:
                return None
            alias = (sub.alias or sub.name).value
            if alias not in shown:  # the validation made sure a repeated name is the same field
                shown.add(alias)
                chosen.append((alias, by_ident[sub.name.value]))
        # Every field under its public name, in order, is the whole row the engines write as it is.
        whole = chosen == [(f["name"], f) for f in e["served"]["fields"]]
        fields.append(
            (key, e, by_key, [(a.name.value, a.value) for a in node.arguments or ()], None if whole else chosen)
        )
    definitions = operation.variable_definitions or []
    return _Plan(fields, _declared(definitions), definitions)


# Strings and comments, whose brackets nest nothing, and the brackets that do.
_NESTING = re.compile(r'"""(?:\\"""|(?!""").)*"""|"(?:\\.|[^"\\\n])*"|#[^\n]*|[{}\[\]]', re.S)
_TOO_DEEP = f"selections and values nest deeper than {MAX_DEPTH} levels"


def _too_deep_text(query):
    """Whether the text nests braces and brackets past the limit, found before the parser recurses."""
    depth = 0
    for m in _NESTING.finditer(query):
        c = m.group()
        if c in "{[":
            depth += 1
            if depth > MAX_DEPTH:
                return True
        elif c in "}]":
            depth -= 1
    return False


def _selections(selection_set):
    """(the deepest level, [(level, fragment name)] of the spreads) of a selection set, inline
    fragments merged into the level they stand at."""
    deepest, spreads, todo = 0, [], [(selection_set, 1)]
    while todo:
        node, level = todo.pop()
        deepest = max(deepest, level)
        for sub in node.selections:
            if isinstance(sub, ast.FragmentSpread):
                spreads.append((level, sub.name.value))
            elif isinstance(sub, ast.InlineFragment):
                todo.append((sub.selection_set, level))
            elif sub.selection_set is not None:
                todo.append((sub.selection_set, level + 1))
    return deepest, spreads


def _shape_refusal(document):
    """The reason to refuse a document whose fragments spread themselves or whose selections,
    fragments expanded, nest past the limit; None for one the validation can take."""
    fragments: dict = {}
    operations = []
    for d in document.definitions:
        if isinstance(d, ast.FragmentDefinition):
            fragments.setdefault(d.name.value, _selections(d.selection_set))
        elif isinstance(d, ast.OperationDefinition):
            operations.append(_selections(d.selection_set))
    depth: dict = {}  # fragment -> its depth with every spread expanded
    for start in fragments:
        if start in depth:
            continue
        path, on_path = [(start, iter(fragments[start][1]))], {start}
        while path:
            name, spreads = path[-1]
            nxt = next((g for _, g in spreads if g in fragments and g not in depth), None)
            if nxt is None:
                own, inner = fragments[name]
                depth[name] = max([own] + [level - 1 + depth[g] for level, g in inner if g in depth])
                on_path.discard(name)
                path.pop()
            elif nxt in on_path:
                return f"the fragment {nxt} spreads itself"
            else:
                path.append((nxt, iter(fragments[nxt][1])))
                on_path.add(nxt)
    for own, spreads in operations + list(fragments.values()):
        if max([own] + [level - 1 + depth.get(g, 0) for level, g in spreads]) > MAX_DEPTH:
            return _TOO_DEEP
    return None


def _refused(message):
    return (None, [GraphQLError(message)], None)


def _document(query, shaped):
    """(document, errors or None, plan or None) of a query text, and the _Shape of its planned
    document or None."""
    if _too_deep_text(query):
        return _refused(_TOO_DEEP), None
    try:
        document = parse(query)
    except GraphQLError as err:
        return (None, [err], None), None
    refusal = _shape_refusal(document)
    errors = [GraphQLError(refusal)] if refusal else validate(SCHEMA, document)
    plan = None if errors else _plan(document)
    # A text without literals is the only one of its shape worth keeping.
    shape = _Shape.of(document, plan, *shaped[1:]) if plan is not None and shaped is not None and shaped[1] else None
    return (document, errors or None, plan), shape


# ---- texts that differ in their literals only ------------------------------------------------

# A client that writes a row's key into the query text sends a new text for every row. The tokens
# the lexer reads, but literals, make a text's shape: a planned query of a known shape takes its
# literals as values, each checked as the validation checks it, and is neither parsed nor
# validated again. What the lexer might read otherwise (block strings, escapes, a number run into
# a name) gives no shape.
_NUMBER = r"(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?"
# Tokens the lexer reads as written here. Each is taken as far as it goes, and what a token starts
# with tells which it is: a text is made of them if their longest run is the whole of it.
_TOKENS = re.compile(
    r"(?:[\t\n\r ,\ufeff]+|#[^\x00-\x08\x0a-\x1f]*(?![^\x00-\x08\x0a-\x1f])|[!$():=@\[\]{|}]|\.\.\."
    r"|[_A-Za-z][_0-9A-Za-z]*(?![_0-9A-Za-z])"
    rf"|-?{_NUMBER}(?![_0-9A-Za-z.])"
    r'|"(?!"")[^"\\\x00-\x1f]*")*'
)
# In such a text: comments (kept as they are), strings and numbers. What may start one is looked
# for first, which the regex engine does without trying each alternative at every character.
_LITERALS = re.compile(
    r'(?=[-"#0-9])(?:(#[^\x00-\x08\x0a-\x1f]*)'
    r'|"([^"\\\x00-\x1f]*)"'
    rf"|(-{_NUMBER}|(?<![_0-9A-Za-z]){_NUMBER}))"  # a number, not the end of a name
)
_LITERAL_NODES = {"int": ast.IntValue, "float": ast.FloatValue, "string": ast.StringValue}
# Longer texts are not keys written into a lookup; they are not shaped on the loop.
_SHAPED_CHARS = 4096


def _shaped(query):
    """(the text's shape, [(kind, literal)], [the literals' offsets]), or None."""
    tokens = None if len(query) > _SHAPED_CHARS else _TOKENS.match(query)
    if tokens is None or tokens.end() != len(query):
        return None
    pieces = _LITERALS.split(query)  # text, then (comment, string, number, text) for each match
    parts, literals, starts, at = ["\x00", pieces[0]], [], [], len(pieces[0])
    for i in range(1, len(pieces), 4):
        comment, string, number, text = pieces[i : i + 4]
        if comment is not None:
            parts.append(comment)
            at += len(comment)
        else:
            if string is not None:
                kind, literal, width = "string", string, len(string) + 2
            else:
                kind = "float" if "." in number or "e" in number or "E" in number else "int"
                literal, width = number, len(number)
            literals.append((kind, literal))
            starts.append(at)
            parts.append("\x00" + kind)
            at += width
        parts.append(text)
        at += len(text)
    return "".join(parts), literals, starts


class _Slot:
    __slots__ = ("index",)

    def __init__(self, index):
        self.index = index


class _Shape:
    """A planned document whose arguments written as literals are slots for the literals of
    another text of its shape, with the type each must be valid for."""

    def __init__(self, document, plan, types):
        self.document, self.plan, self.types = document, plan, types

    @classmethod
    def of(cls, document, plan, literals, starts):
        """The shape of a planned document of the literals at `starts`, or None when a literal stands
        where it is not a root field's argument."""
        found = {}  # offset -> (field, argument, its type, the literal's kind)
        kinds = {node: kind for kind, node in _LITERAL_NODES.items()}
        for i, (_, e, by_key, arguments, _) in enumerate(plan.fields):
            defined = _QUERY_FIELDS[e["served"]["graphql_by_key" if by_key else "graphql_list"]].args
            for j, (name, node) in enumerate(arguments):
                if type(node) in kinds:
                    found[node.loc.start] = (i, j, defined[name].type, kinds[type(node)])
        if sorted(found) != starts or [found[s][3] for s in starts] != [kind for kind, _ in literals]:
            return None
        fields = [list(f) for f in plan.fields]
        for f in fields:
            f[3] = list(f[3])
        types = []
        for index, start in enumerate(starts):
            i, j, arg_type, _ = found[start]
            fields[i][3][j] = (fields[i][3][j][0], _Slot(index))
            types.append(arg_type)
        return cls(document, _Plan([tuple(f) for f in fields], plan.variables, plan.definitions), types)

    def values(self, literals):
        """The literals as the arguments' values, or None when one is not valid for its argument."""
        out = []
        for (kind, text), arg_type in zip(literals, self.types):
            if is_valid_literal_value(arg_type, _LITERAL_NODES[kind](text)):
                return None
            out.append(int(text) if kind == "int" else text)
        return out


def _argument(node, variables, literals):
    if isinstance(node, ast.Variable):
        return variables.get(node.name.value)
    if isinstance(node, _Slot):
        return literals[node.index]
    if isinstance(node, ast.IntValue):
        return int(node.value)
    return _literal(node)


def _reads(document, plan, variables, authorization, literals):
    """[(alias, endpoint, shown, key or None, limit, offset)] of a planned query, or None when a
    refusal needs the executor's error form."""
    values = _variable_values(plan, variables or {})
    if values is None:
        return None
    reads = []
    for alias, e, by_key, arguments, shown in plan.fields:
        args = dict(_DEFAULTS[e["served"]["graphql_by_key" if by_key else "graphql_list"]])
        for name, node in arguments:
            value = _argument(node, values, literals)
            if value is not None:  # unset or null, the executor gives the argument its default
                args[name] = value
        if by_key:
            rt.authorize(e, "read", authorization)
            reads.append((alias, e, shown, rt.key_values(e, [args.get(k["ident"]) for k in e["served"]["keys"]]), 0, 0))
        else:
            rt.authorize(e, "search", authorization)
            limit, offset = args.get("limit"), args.get("offset")
            if not isinstance(limit, int) or not isinstance(offset, int) or limit < 0 or offset < 0:
                return None
            reads.append((alias, e, shown, None, min(limit, rt.MAX_LIMIT), offset))
    return reads


async def _answer_from_database(document, plan, variables, authorization, literals=None):
    """(status, the answer's bytes), or None when a refusal needs the executor's error form."""
    try:
        planned = _reads(document, plan, variables, authorization, literals)
        if planned is None:
            return None
        asked = sum(1 if key is not None else limit for _, _, _, key, limit, _ in planned)
        if asked > rt.MAX_ROWS:
            return 400, _too_many_rows(asked)
        # The answer's pieces, joined once: a page's JSON is copied no more than that.
        parts = [b'{"data":{']
        for alias, e, shown, key, limit, offset in planned:
            if key is not None:
                text = await rt.DB.row_json(e, shown, key)
            else:
                text = (await rt.DB.rows_json(e, shown, limit=limit, offset=offset))[1]
            if len(parts) > 1:
                parts.append(b",")
            parts += (b'"', alias.encode("ascii"), b'":', b"null" if text is None else text)  # a name needs no escape
    except ApiError as err:
        if err.status < 500:
            return None  # the executor words the refusal where it applies
        error = {"message": err.message, "path": [alias], "extensions": {"code": err.code}}
        return 200, rt.encode({"errors": [error], "data": None}).encode("utf-8")
    parts.append(b"}}")
    return 200, b"".join(parts)


def _too_many_rows(asked):
    message = f"the query asks for up to {asked} rows; one request may read at most {rt.MAX_ROWS}"
    return rt.encode({"errors": [{"message": message, "extensions": {"code": "too_many_rows"}}]}).encode("utf-8")


def _rows_asked(document, operation, variables):
    """The rows the executor will read: each list field that runs its limit (at most MAX_LIMIT),
    one for each row by key. The executor's own steps pick the operation, coerce the variables,
    apply @include and @skip, expand fragments, merge fields of one name and give an argument left
    unset or null its default, so nothing it runs goes uncounted."""
    try:
        context = ExecutionContext(SCHEMA, document, None, None, variables or {}, operation, None, None, False)
        fields = collect_fields(
            context, SCHEMA.get_query_type(), context.operation.selection_set, DefaultOrderedDict(list), set()
        )
    except Exception:  # the executor refuses the request as a whole before any field runs
        return 0
    asked = 0
    for nodes in fields.values():
        name = nodes[0].name.value
        if name in _BY_KEY:
            asked += 1
        elif name in _LISTS:
            try:
                args = context.get_argument_values(_QUERY_FIELDS[name], nodes[0])
            except Exception:  # the field is refused and reads nothing
                continue
            limit, offset = args.get("limit"), args.get("offset")
            if isinstance(limit, int) and isinstance(offset, int) and limit >= 0 and offset >= 0:
                asked += min(limit, rt.MAX_LIMIT)
    return asked


_LONG_WORD = re.compile(r"\S{41,}")


def _short(error):
    """A validation error whose message quotes the caller's long literals by their first characters."""
    error["message"] = _LONG_WORD.sub(lambda m: m.group()[:20] + "…", error["message"])
    return error


def _error(err):
    """An error as the answer shows it; a fault of ours never shows its own text."""
    original = getattr(err, "original_error", None)
    if original is not None and not isinstance(original, (GraphQLError, ApiError)):
        rt.log(f"internal error: {type(original).__name__}: {original}")
        err = GraphQLError("internal error", path=getattr(err, "path", None))
    return format_error(err)


def _check(query, variables, operation, authorization):
    if not isinstance(query, str) or not query.strip():
        raise ApiError(400, "bad_request", "send a query")
    rt.no_nul(query, "the query")
    # Four bytes at most a character: a short text needs no count.
    if len(query) > MAX_QUERY_BYTES // 4 and len(query.encode("utf-8", "surrogatepass")) > MAX_QUERY_BYTES:
        raise ApiError(413, "too_large", "the query is too large")
    if variables is not None and not isinstance(variables, dict):
        raise ApiError(400, "bad_request", "variables must be an object")
    if operation is not None and not isinstance(operation, str):
        raise ApiError(400, "bad_request", "operationName must be text")
    # A refused token refuses the whole request, as in every style.
    rt.caller(authorization)


def _planned(plan, document, operation):
    return plan is not None and operation in (None, "", getattr(document.definitions[0].name, "value", None))


async def answer(query, variables, operation, authorization):
    """(status, answer bytes) of one request. A query that only reads lists and rows is answered from
    their JSON; a query text not seen before is parsed and validated on a thread, unless a text of
    its shape was, and every other query runs through the executor, on the loop."""
    _check(query, variables, operation, authorization)
    found = _DOCUMENTS.get(query)
    if found is None:
        shaped = _shaped(query)
        shape = _DOCUMENTS.get(shaped[0]) if shaped is not None else None
        if shape is not None and _planned(shape.plan, shape.document, operation):
            literals = shape.values(shaped[1])
            if literals is not None:
                answered = await _answered(shape.document, shape.plan, variables, authorization, literals)
                if answered is not None:
                    return answered
        found, shape = await rt.blocking(_document, query, shaped if shape is None else None)
        _DOCUMENTS.put(query, found)
        if shape is not None:
            _DOCUMENTS.put(shaped[0], shape)
    document, errors, plan = found
    if errors:
        return 400, rt.encode({"errors": [_short(format_error(e)) for e in errors]}).encode("utf-8")
    if _planned(plan, document, operation):
        answered = await _answered(document, plan, variables, authorization)
        if answered is not None:
            return answered
    asked = _rows_asked(document, operation, variables)
    if asked > rt.MAX_ROWS:
        return 400, _too_many_rows(asked)
    return await _executed(document, variables, operation, authorization)


async def _answered(document, plan, variables, authorization, literals=None):
    try:
        return await _answer_from_database(document, plan, variables, authorization, literals)
    except (GraphQLError, ValueError, TypeError):
        return None  # the executor words the variables' faults


async def _executed(document, variables, operation, authorization):
    """(status, answer bytes) of a valid document run by the executor, its resolvers on the loop."""
    executor = AsyncioExecutor(asyncio.get_running_loop())
    try:
        # A promise, as return_promise asks.
        promise: Any = run_query(
            SCHEMA,
            document,
            context_value=_Context(authorization),
            variable_values=variables,
            operation_name=operation,
            executor=executor,
            return_promise=True,
        )
        done = asyncio.get_running_loop().create_future()
        promise.then(done.set_result, done.set_exception)
        try:
            result = await done
        except asyncio.CancelledError:
            for read in executor.futures:
                read.cancel()
            raise
    except GraphQLError as err:  # variables that do not fit their types
        return 400, rt.encode({"errors": [format_error(err)]}).encode("utf-8")
    except Exception as err:  # the same, found by a coercion that words it for itself (a bare one for Int)
        rt.log(f"variables refused: {type(err).__name__}")
        return 400, rt.encode({"errors": [{"message": "a variable does not fit its type"}]}).encode("utf-8")
    out = {}
    if result.errors:
        out["errors"] = [_error(e) for e in result.errors]
    if not result.invalid:
        out["data"] = result.data
    return (400 if "data" not in out else 200), rt.encode(out).encode("utf-8")


_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>GraphQL explorer</title>
<style>
body{margin:0;font:14px system-ui,sans-serif;display:grid;grid-template-columns:220px 1fr 1fr;height:100vh}
aside{border-right:1px solid #ddd;padding:8px;overflow:auto}main,section{display:flex;flex-direction:column;padding:8px;min-width:0}
textarea,pre{flex:1;font:13px ui-monospace,monospace;border:1px solid #ccc;padding:6px;margin:4px 0;overflow:auto}
pre{white-space:pre-wrap;overflow-wrap:anywhere}
#variables{flex:0 0 80px}button{align-self:flex-start;padding:4px 12px}li{cursor:pointer;margin:2px 0}
</style></head>
<body><aside><strong>Queries</strong><ul id="fields"></ul></aside>
<main><label for="query">Query</label><textarea id="query" spellcheck="false"></textarea>
<label for="variables">Variables (JSON)</label><textarea id="variables" spellcheck="false">{}</textarea>
<button id="run">Run</button></main>
<section><strong>Result</strong><pre id="result"></pre></section>
<script src="/graphql/explorer.js"></script></body></html>
"""

_SCRIPT = r"""
const $ = (id) => document.getElementById(id);
async function post(query, variables) {
  const r = await fetch('/graphql', {method: 'POST', headers: {'content-type': 'application/json'},
                                     body: JSON.stringify({query, variables})});
  return r.text();
}
// Indents JSON text as it came, so long numbers keep every digit.
function indent(text) {
  let out = '', depth = 0, inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      out += c;
      if (c === '\\') out += text[++i];
      else if (c === '"') inString = false;
    } else if (c === '"') { inString = true; out += c; }
    else if (c === '{' || c === '[') { depth++; out += c + '\n' + '  '.repeat(depth); }
    else if (c === '}' || c === ']') { depth--; out += '\n' + '  '.repeat(depth) + c; }
    else if (c === ',') out += ',\n' + '  '.repeat(depth);
    else if (c === ':') out += ': ';
    else out += c;
  }
  return out;
}
async function run() {
  let variables = {};
  try { variables = JSON.parse($('variables').value || '{}'); } catch (e) { $('result').textContent = String(e); return; }
  $('result').textContent = indent(await post($('query').value, variables));
}
async function load() {
  const text = await post('{ __schema { queryType { fields { name args { name } type { name ofType { name ofType { name ofType { name } } } } } } types { name fields { name } } } }', {});
  const schema = JSON.parse(text).data.__schema;
  const named = (t) => t && (t.name || named(t.ofType));
  const fieldsOf = {};
  for (const t of schema.types) fieldsOf[t.name] = (t.fields || []).map((f) => f.name);
  for (const f of schema.queryType.fields) {
    const li = document.createElement('li');
    li.textContent = f.name;
    li.onclick = () => {
      const keys = f.args.filter((a) => a.name !== 'limit' && a.name !== 'offset');
      const args = keys.length ? keys.map((a) => a.name + ': 1').join(', ') : 'limit: 10';
      const selection = (fieldsOf[named(f.type)] || ['__typename']).join('\n    ');
      $('query').value = `{\n  ${f.name}(${args}) {\n    ${selection}\n  }\n}`;
    };
    $('fields').appendChild(li);
  }
  if ($('fields').firstChild) $('fields').firstChild.onclick();
}
$('run').onclick = run;
load();
"""


def _refusal(err):
    return rt.json_answer(err.status, {"errors": [{"message": err.message, "extensions": {"code": err.code}}]})


_HTML_HEADERS = [(b"content-security-policy", b"default-src 'self'; style-src 'unsafe-inline'")]


def _parameters(query):
    try:
        return dict(parse_qsl(query.decode("latin-1"), keep_blank_values=True, errors="strict"))
    except UnicodeDecodeError:
        raise ApiError(400, "bad_request", "the query is not UTF-8") from None


async def handle(request):
    path = request.path
    if request.method in ("GET", "HEAD"):
        if path in (b"/", b"/health"):
            return rt.health_answer(await rt.DB.healthy())
        if path == b"/graphql/explorer.js":
            return rt.Answer(200, _SCRIPT.encode("utf-8"), b"text/javascript; charset=utf-8")
        if path != b"/graphql":
            raise ApiError(404, "not_found", "no such path")
        params = _parameters(request.query)
        if "query" not in params and "text/html" in request.header("accept", ""):
            return rt.Answer(200, _PAGE.encode("utf-8"), b"text/html; charset=utf-8", _HTML_HEADERS)
        variables = (
            rt.parse_json(params["variables"].encode("utf-8", "surrogatepass")) if params.get("variables") else None
        )
        query = params.get("query")
        if query is not None and query.lstrip().startswith("mutation"):
            raise ApiError(405, "method_not_allowed", "send mutations with POST")
        operation = params.get("operationName")
    elif request.method == "POST":
        if path != b"/graphql":
            raise ApiError(404, "not_found", "no such path")
        body = rt.parse_json(await request.body(limit=MAX_QUERY_BYTES))
        if not isinstance(body, dict):
            raise ApiError(400, "bad_request", "send a JSON object with a query")
        query, variables, operation = body.get("query"), body.get("variables"), body.get("operationName")
    else:
        raise ApiError(405, "method_not_allowed", "use GET or POST")
    status, body = await answer(query, variables, operation, request.header("authorization"))
    return rt.Answer(status, body)


if __name__ == "__main__":
    sys.exit(rt.serve(handle, _refusal))
