"""Preview server of a generated GraphQL bundle (graphql-core; psycopg2 or PyMySQL).

POST /graphql takes {"query", "variables", "operationName"} as application/json; GET /graphql
takes the same as query parameters, and a browser asking for text/html gets the explorer page.
Per table: a list query (limit, offset) and a by-key query with one argument per key column.
Settings as the preview_runtime package describes them. Prints "listening on <port>" once ready.
"""

import logging
import sys
from urllib.parse import parse_qsl, urlsplit

from graphql import build_ast_schema, graphql, parse
from graphql.error import GraphQLError, format_error
from graphql.language import ast

import preview_runtime as rt
from preview_runtime import ApiError

# Refusals are answers, not faults: keep the executor from logging a traceback for each.
logging.getLogger("graphql").setLevel(logging.CRITICAL)

SCHEMA = build_ast_schema(parse((rt.HERE / "schema.graphql").read_text(encoding="utf-8")))
MAX_QUERY_BYTES = 100 * 1024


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


def _scalar(name, parse_value):
    t = SCHEMA.get_type(name)
    if t is None:
        return
    t.serialize = lambda v: v  # the exact encoder writes the value
    t.parse_value = parse_value
    t.parse_literal = lambda node: parse_value(_literal(node))


def _whole(v):
    try:
        return int(v) if not isinstance(v, bool) else None
    except (TypeError, ValueError):
        return None


_scalar("BigInt", _whole)
_scalar("Decimal", lambda v: v if isinstance(v, (int, float, str)) and not isinstance(v, bool) else None)
_scalar("JSON", lambda v: v)


class _Context:
    def __init__(self, authorization):
        self.authorization = authorization


def _fail(err):
    raise GraphQLError(err.message)


def _row_object(e, row):
    return {f["ident"]: v for f, v in rt.shape(e, row)}


def _list_resolver(e):
    def resolve(root, info, limit=100, offset=0):
        try:
            rt.authorize(e, "search", info.context.authorization)
            if limit is None or limit < 0 or offset is None or offset < 0:
                raise ApiError(400, "bad_request", "limit and offset must not be negative")
            rows = rt.list_rows(e, limit=min(limit, rt.MAX_LIMIT), offset=offset)
        except ApiError as err:
            _fail(err)
        return [_row_object(e, r) for r in rows]

    return resolve


def _by_key_resolver(e):
    def resolve(root, info, **args):
        try:
            rt.authorize(e, "read", info.context.authorization)
            key = rt.key_values(e, [args.get(k["ident"]) for k in e["served"]["keys"]])
            row = rt.get_row(e, key)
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


def execute(query, variables, operation, authorization):
    if not isinstance(query, str) or not query.strip():
        raise ApiError(400, "bad_request", "send a query")
    rt.no_nul(query, "the query")
    if variables is not None and not isinstance(variables, dict):
        raise ApiError(400, "bad_request", "variables must be an object")
    if operation is not None and not isinstance(operation, str):
        raise ApiError(400, "bad_request", "operationName must be text")
    result = graphql(
        SCHEMA, query, context_value=_Context(authorization), variable_values=variables, operation_name=operation
    )
    out = {}
    if result.errors:
        out["errors"] = [format_error(e) for e in result.errors]
    if not result.invalid:
        out["data"] = result.data
    return out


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


class Handler(rt.JsonHandler):
    def _answer(self, value):
        status = 400 if "data" not in value else 200
        return self.send_json(status, value)

    def do_GET(self):
        try:
            url = urlsplit(self.path)
            if url.path in ("/", "/health"):
                ok = rt.healthy()
                return self.send_json(
                    200 if ok else 503, {"status": "ok" if ok else "database_unavailable", "api": rt.CONFIG["api_name"]}
                )
            if url.path == "/graphql/explorer.js":
                return self.send_body(200, _SCRIPT.encode("utf-8"), "text/javascript; charset=utf-8")
            if url.path != "/graphql":
                raise ApiError(404, "not_found", "no such path")
            params = dict(parse_qsl(url.query, keep_blank_values=True))
            if "query" not in params and "text/html" in (self.headers.get("accept") or ""):
                return self.send_body(
                    200,
                    _PAGE.encode("utf-8"),
                    "text/html; charset=utf-8",
                    [("content-security-policy", "default-src 'self'; style-src 'unsafe-inline'")],
                )
            variables = rt.parse_json(params["variables"].encode()) if params.get("variables") else None
            query = params.get("query")
            if query is not None and query.lstrip().startswith("mutation"):
                raise ApiError(405, "method_not_allowed", "send mutations with POST")
            return self._answer(
                execute(query, variables, params.get("operationName"), self.headers.get("authorization"))
            )
        except ApiError as err:
            return self.send_json(err.status, {"errors": [{"message": err.message, "extensions": {"code": err.code}}]})

    def do_POST(self):
        try:
            if urlsplit(self.path).path != "/graphql":
                raise ApiError(404, "not_found", "no such path")
            raw = self.read_body()
            if len(raw) > MAX_QUERY_BYTES:
                raise ApiError(413, "too_large", "the query is too large")
            body = rt.parse_json(raw)
            if not isinstance(body, dict):
                raise ApiError(400, "bad_request", "send a JSON object with a query")
            return self._answer(
                execute(
                    body.get("query"),
                    body.get("variables"),
                    body.get("operationName"),
                    self.headers.get("authorization"),
                )
            )
        except ApiError as err:
            return self.send_json(err.status, {"errors": [{"message": err.message, "extensions": {"code": err.code}}]})


if __name__ == "__main__":
    sys.exit(rt.serve_http(Handler))
