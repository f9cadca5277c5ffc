#!/usr/bin/env python3
"""One catalogue per extension point, and every other list tied to it.

The API styles are config/api_styles.json; the program's build writes the deep-link check's list
from it, and the sidecar's STYLES and the page's style table are built from it. The lists that are
written by hand must name the same styles: the sidecar's style modules, the page's
documentation panels and documentation pages, the conformance stage's checkers, and a server
template for each style that has a server. The values of its capabilities must be known where they
are read: a server style's health check by the server starter, its deploy targets by the bundle
writer and by the page's names for them. Exactly one style is the default, the one a request, a
link or a record that names none gets.

The engines are config/engines.json, which the page's forms, drafts, history and names read; each
row must carry every field those readers need. The engines the sidecar drives (engines/) must be
rows of it, with a logo, an engine of the preview runtime and a conformance database.

Each list is read from its source (the page's with the TypeScript parser, the sidecar's from the
syntax tree); a table of mutations, each a style or engine added to one list and not another,
must fail the check. Run by ctest; by hand: python3 tests/contract/catalogue_test.py
"""

import ast
import json
import re
import subprocess
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SIDECAR = "build-resources/sidecar"
STYLES_JSON = "config/api_styles.json"
ENGINES_JSON = "config/engines.json"
# The page's (and the conformance stage's) tables of styles: object literals keyed by style id.
PAGE_STYLE_TABLES = {
    "the page's documentation panels": ("web/src/widgets/docs_panels/style_panels.tsx", "style_panels"),
    "the page's documentation pages": ("web/src/features/docs/routes.tsx", "style_pages"),
}
CHECKERS = ("tests/conformance/check.mjs", "styles")
# Checkers beside the styles' own: REST's refusals under access rules.
EXTRA_CHECKERS = {"rest-refused"}
ID = re.compile(r"^[a-z][a-z0-9_]*$")
# Each engine row's fields, with their types; the readers rely on every one.
ENGINE_FIELDS = {
    "id": str,
    "name": str,
    "defaultPort": str,
    "selectable": bool,
    "aliases": list,
    "logoColour": list,
    "dataNoun": str,
    "fields": list,
    "sslSwitch": bool,
    "params": list,
    "sslmode": bool,
    "draftFields": list,
    "credentials": list,
    "systemSchemas": list,
    "systemSchemaPrefixes": list,
}
STYLE_FIELDS = {
    "id": str,
    "label": str,
    "description": str,
    "wizardRank": int,
    "badge": (str, type(None)),
    "docTitle": str,
    "testerRoute": (str, type(None)),
    "token": (dict, type(None)),
    "default": bool,
    "server": bool,
    "health": (str, type(None)),
    "targets": list,
    "wizard": bool,
    "fieldMapping": bool,
    "numericMasks": bool,
    "toolSettings": bool,
    "historyFilter": bool,
    "accessRules": bool,
    "conformance": bool,
}
# Where the capabilities' values must be known: the starter's health checks, the deploy targets a
# generation names and the page's names for them.
HEALTH_CHECKS = (f"{SIDECAR}/domain/servers/launch.py", "HEALTH_CHECKS")
ALL_TARGETS = (f"{SIDECAR}/domain/bundle_writer.py", "ALL_TARGETS")
TARGET_LABELS = ("web/src/features/kessop/steps/generate/result/manifest.ts", "DEPLOY_TARGET_LABELS")
# Fields a draft never keeps, whatever the form calls them.
SECRETS = {"password", "secretAccessKey", "accessKeyId"}


class Sources:
    """The tree's files, with some replaced (or added) by texts of a test's own."""

    def __init__(self, overrides=None):
        self.overrides = dict(overrides or {})

    def read(self, rel):
        if rel in self.overrides:
            return self.overrides[rel]
        path = ROOT / rel
        return path.read_text(encoding="utf-8") if path.is_file() else None

    def exists(self, rel):
        return rel in self.overrides or (ROOT / rel).is_file()

    def python_files(self, folder):
        found = {p.relative_to(ROOT).as_posix() for p in (ROOT / folder).glob("*.py")}
        found |= {k for k in self.overrides if k.startswith(folder + "/") and k.endswith(".py")}
        return sorted(found)

    def object_keys(self, pairs):
        """{(file, name): [keys] or None} of object literals, read by page_object_keys.mjs."""
        request = {
            "requests": [{"file": f, "name": n} for f, n in pairs],
            "overrides": {k: v for k, v in self.overrides.items() if k.endswith((".ts", ".tsx", ".mjs"))},
        }
        out = subprocess.run(
            ["node", str(Path(__file__).with_name("page_object_keys.mjs")), str(ROOT)],
            input=json.dumps(request),
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        keys = json.loads(out)
        return {(f, n): keys[f"{f}#{n}"] for f, n in pairs}


def _constants(text):
    """{NAME: value} of a module's top-level assignments of literals."""
    out = {}
    for node in ast.parse(text).body:
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            for t in targets:
                if isinstance(t, ast.Name) and node.value is not None:
                    try:
                        out[t.id] = ast.literal_eval(node.value)
                    except ValueError:
                        pass
    return out


def _tuple_names(text, name):
    """The names in the tuple assigned to `name` at the top of a module, or None."""
    for node in ast.parse(text).body:
        target = (
            node.target
            if isinstance(node, ast.AnnAssign)
            else (node.targets[0] if isinstance(node, ast.Assign) else None)
        )
        if isinstance(target, ast.Name) and target.id == name and isinstance(node.value, ast.Tuple):
            return [e.id for e in node.value.elts if isinstance(e, ast.Name)]
    return None


def _dict_keys(text, name):
    """The string keys of the dict literal assigned to `name` anywhere in a module."""
    for node in ast.walk(ast.parse(text)):
        targets = (
            node.targets if isinstance(node, ast.Assign) else [node.target] if isinstance(node, ast.AnnAssign) else []
        )
        if any(isinstance(t, ast.Name) and t.id == name for t in targets) and isinstance(node.value, ast.Dict):
            return {k.value for k in node.value.keys if isinstance(k, ast.Constant)}
    return set()


def _modules_with_id(src, folder):
    """{module name: its ID} of the modules of `folder` that declare one."""
    out = {}
    for rel in src.python_files(folder):
        ident = _constants(src.read(rel)).get("ID")
        if isinstance(ident, str):
            out[Path(rel).stem] = ident
    return out


def _row_faults(rows, fields, what):
    faults = []
    if not isinstance(rows, list) or not rows:
        return [f"{what} is not a list of rows"]
    seen = set()
    for row in rows:
        rid = row.get("id") if isinstance(row, dict) else None
        if not isinstance(rid, str) or not ID.match(rid):
            faults.append(f"{what}: a row's id {rid!r} is not a lower-case name")
            continue
        if rid in seen:
            faults.append(f"{what}: {rid!r} is listed twice")
        seen.add(rid)
        for field, kind in fields.items():
            if not isinstance(row.get(field), kind):
                names = " or ".join(k.__name__ for k in (kind if isinstance(kind, tuple) else (kind,)))
                faults.append(f"{what}: {rid!r} has no {field} ({names})")
    return faults


def _compare(faults, want, have, what):
    for ident in sorted(set(want) - set(have)):
        faults.append(f"{what} has no row for the style {ident!r}")
    for ident in sorted(set(have) - set(want)):
        faults.append(f"{what} has the style {ident!r}, which config/api_styles.json does not list")


def style_faults(src):
    rows = json.loads(src.read(STYLES_JSON))
    faults = _row_faults(rows, STYLE_FIELDS, STYLES_JSON)
    if faults:
        return faults
    ids = [r["id"] for r in rows]
    defaults = [r["id"] for r in rows if r["default"]]
    if len(defaults) != 1:
        faults.append(f"{STYLES_JSON}: exactly one style is the default, not {defaults}")
    modules = _modules_with_id(src, f"{SIDECAR}/styles")
    _compare(faults, ids, modules.values(), "the sidecar's styles/")
    registered = _tuple_names(src.read(f"{SIDECAR}/styles/__init__.py"), "_MODULES") or []
    _compare(faults, ids, [modules.get(m, m) for m in registered], "styles/__init__.py's _MODULES")
    for row in rows:
        module = next((m for m, i in modules.items() if i == row["id"]), None)
        if module is None:
            continue
        server = _constants(src.read(f"{SIDECAR}/styles/{module}.py")).get("SERVER")
        if row["server"] and not (server and src.exists(f"{SIDECAR}/bundles/{server}")):
            faults.append(f"the style {row['id']!r} has a server, but no template in bundles/ ({server!r})")
        if not row["server"] and server is not None:
            faults.append(f"the style {row['id']!r} has no server, but its module names {server!r}")
    faults += _capability_faults(src, rows)
    tables = dict(PAGE_STYLE_TABLES, checkers=CHECKERS)
    keys = src.object_keys(list(tables.values()))
    for what, pair in PAGE_STYLE_TABLES.items():
        _compare(faults, ids, keys[pair] or [], f"{what} ({pair[0]})")
    checked = [r["id"] for r in rows if r["conformance"]]
    _compare(faults, checked, set(keys[CHECKERS] or []) - EXTRA_CHECKERS, f"the conformance checkers ({CHECKERS[0]})")
    return faults


def _capability_faults(src, rows):
    faults = []
    checks = _dict_keys(src.read(HEALTH_CHECKS[0]), HEALTH_CHECKS[1])
    targets = _constants(src.read(ALL_TARGETS[0])).get(ALL_TARGETS[1]) or []
    labels = src.object_keys([TARGET_LABELS])[TARGET_LABELS] or []
    for row in rows:
        rid, health = row["id"], row["health"]
        if row["server"] != (health is not None):
            faults.append(f"the style {rid!r} has {'a' if row['server'] else 'no'} server but the health {health!r}")
        if health is not None and health not in checks:
            faults.append(f"the style {rid!r} is checked by {health!r}, which the starter ({HEALTH_CHECKS[0]}) lacks")
        for target in row["targets"]:
            if target not in targets:
                faults.append(
                    f"the style {rid!r} runs on {target!r}, which a generation ({ALL_TARGETS[0]}) never names"
                )
            if target not in labels:
                faults.append(f"the style {rid!r} runs on {target!r}, which the page ({TARGET_LABELS[0]}) cannot name")
    return faults


def engine_faults(src):
    rows = json.loads(src.read(ENGINES_JSON))
    faults = _row_faults(rows, ENGINE_FIELDS, ENGINES_JSON)
    if faults:
        return faults
    by_id = {r["id"]: r for r in rows}
    names = {}
    for row in rows:
        rid = row["id"]
        if not src.exists(f"web/public/engines/db-{rid}.png"):
            faults.append(f"the engine {rid!r} has no logo (python3 tools/engine_logos.py draws it)")
        fields = {f.get("field") for f in row["fields"] if isinstance(f, dict)}
        if not fields or any(not isinstance(f, dict) or not f.get("label") for f in row["fields"]):
            faults.append(f"the engine {rid!r} has a form field without a field name or label")
        for kept in row["draftFields"]:
            if kept in SECRETS or kept in row["credentials"]:
                faults.append(f"the engine {rid!r} lets a draft keep the secret {kept!r}")
        for secret in row["credentials"]:
            if secret not in fields:
                faults.append(f"the engine {rid!r} needs the secret {secret!r}, which its form does not ask for")
        for name in [rid] + row["aliases"]:
            if names.setdefault(name, rid) != rid:
                faults.append(f"{name!r} names both {names[name]!r} and {rid!r}")
    modules = _modules_with_id(src, f"{SIDECAR}/engines")
    driven = set(modules.values())
    for ident in sorted(driven - set(by_id)):
        faults.append(f"the sidecar's engine {ident!r} has no row in {ENGINES_JSON}")
    for ident in sorted(i for i in driven & set(by_id) if not by_id[i].get("driver")):
        faults.append(f"the sidecar drives {ident!r}, but its row names no driver")
    registered = _tuple_names(src.read(f"{SIDECAR}/engines/__init__.py"), "_DRIVEN") or []
    for ident in sorted(driven - {modules.get(m, m) for m in registered}):
        faults.append(f"the sidecar's engine {ident!r} is not in engines/__init__.py's _DRIVEN")
    runtime = _dict_keys(src.read(f"{SIDECAR}/bundles/preview_runtime/db.py"), "ENGINES")
    for ident in sorted(driven - runtime):
        faults.append(
            f"the sidecar drives {ident!r}, but the preview runtime has none of it (ENGINES of preview_runtime/db.py)"
        )
    for ident in sorted(runtime - driven):
        faults.append(f"the preview runtime has {ident!r}, which the sidecar does not drive")
    makers = _dict_keys(src.read("tests/conformance/run.py"), "makers")
    for ident in sorted(driven - makers):
        faults.append(f"the sidecar drives {ident!r}, but the conformance stage has no database of it")
    return faults


def _replaced(rel, old, new):
    text = Sources().read(rel)
    assert old in text, f"{rel} no longer holds {old!r}"
    return {rel: text.replace(old, new, 1)}


def _json_with(rel, change):
    rows = json.loads(Sources().read(rel))
    change(rows)
    return {rel: json.dumps(rows)}


def _engine(rows, engine_id):
    return next(r for r in rows if r["id"] == engine_id)


# (what is added to one list and not the others, the files as changed, a text the fault names).
STYLE_MUTATIONS = [
    ("two default styles", lambda: _json_with(STYLES_JSON, lambda rows: rows[1].update(default=True)), "exactly one"),
    ("no default style", lambda: _json_with(STYLES_JSON, lambda rows: rows[0].update(default=False)), "exactly one"),
    (
        "a style in the catalogue only",
        lambda: _json_with(STYLES_JSON, lambda rows: rows.append(dict(rows[0], id="odata", label="OData"))),
        "'odata'",
    ),
    ("a style module outside the catalogue", lambda: {f"{SIDECAR}/styles/odata.py": 'ID = "odata"\n'}, "'odata'"),
    (
        "a style module left out of _MODULES",
        # The last of the tuple, whatever the styles before it.
        lambda: _replaced(f"{SIDECAR}/styles/__init__.py", ", mcp)", ")"),
        "'mcp'",
    ),
    (
        "a style without what the page shows of it",
        lambda: _json_with(STYLES_JSON, lambda rows: rows[2].pop("description")),
        "'soap' has no description",
    ),
    (
        "a style without its documentation panels",
        lambda: _replaced("web/src/widgets/docs_panels/style_panels.tsx", "  soap: {", "  soapx: {"),
        "'soap'",
    ),
    (
        "a style without its documentation page",
        lambda: _replaced("web/src/features/docs/routes.tsx", "  mcp: lazy(", "  mcpx: lazy("),
        "'mcp'",
    ),
    (
        "a conformance style without a checker",
        lambda: _replaced("tests/conformance/check.mjs", "  graphql: checkGraphql,\n", ""),
        "'graphql'",
    ),
    (
        "a style with a server but no template",
        lambda: _json_with(STYLES_JSON, lambda rows: rows[-1].update(server=True)),
        "'mcp'",
    ),
    (
        "a catalogue row without a capability",
        lambda: _json_with(STYLES_JSON, lambda rows: rows[1].pop("accessRules")),
        "accessRules",
    ),
    (
        "a catalogue row without its field mapping",
        lambda: _json_with(STYLES_JSON, lambda rows: rows[0].pop("fieldMapping")),
        "fieldMapping",
    ),
    (
        "a server style without a health check",
        lambda: _json_with(STYLES_JSON, lambda rows: rows[0].update(health=None)),
        "'rest' has a server but the health None",
    ),
    (
        "a health check the starter lacks",
        lambda: _json_with(STYLES_JSON, lambda rows: rows[0].update(health="ws")),
        "'ws'",
    ),
    (
        "the starter without a health check a style needs",
        lambda: _replaced(f"{SIDECAR}/domain/servers/launch.py", '"grpc": _grpc_answers', '"grpcx": _grpc_answers'),
        "'grpc'",
    ),
    (
        "a deploy target no generation names",
        lambda: _json_with(STYLES_JSON, lambda rows: rows[4]["targets"].append("gcp-run")),
        "'gcp-run'",
    ),
    (
        "a deploy target the page cannot name",
        lambda: _replaced("web/src/features/kessop/steps/generate/result/manifest.ts", "  onprem: ", "  on_prem: "),
        "'onprem'",
    ),
]
ENGINE_MUTATIONS = [
    (
        "an engine in the catalogue only, without a logo",
        lambda: _json_with(ENGINES_JSON, lambda rows: rows.append(dict(rows[0], id="sqlite", aliases=[]))),
        "'sqlite'",
    ),
    ("an engine module outside the catalogue", lambda: {f"{SIDECAR}/engines/sqlite.py": 'ID = "sqlite"\n'}, "'sqlite'"),
    (
        "an engine module left out of _DRIVEN",
        lambda: _replaced(f"{SIDECAR}/engines/__init__.py", "(postgres, mysql)", "(postgres,)"),
        "'mysql'",
    ),
    (
        "an engine the preview runtime does not know",
        lambda: _replaced(f"{SIDECAR}/bundles/preview_runtime/db.py", '"mysql": MySql', '"mariadb": MySql'),
        "'mysql'",
    ),
    (
        "an engine without a conformance database",
        lambda: _replaced(
            "tests/conformance/run.py", '"mysql": (MySql, mysql_settings)', '"mariadb": (MySql, mysql_settings)'
        ),
        "'mysql'",
    ),
    (
        "an engine row that says nothing of what a draft keeps",
        lambda: _json_with(ENGINES_JSON, lambda rows: _engine(rows, "sqlserver").pop("draftFields")),
        "draftFields",
    ),
    (
        "a draft that keeps a password",
        lambda: _json_with(ENGINES_JSON, lambda rows: _engine(rows, "mysql")["draftFields"].append("password")),
        "'password'",
    ),
    (
        "a secret the form does not ask for",
        lambda: _json_with(ENGINES_JSON, lambda rows: _engine(rows, "dynamodb")["credentials"].append("password")),
        "'password'",
    ),
    (
        "an alias of two engines",
        lambda: _json_with(ENGINES_JSON, lambda rows: _engine(rows, "mysql")["aliases"].append("pg")),
        "'pg'",
    ),
]


class Catalogues(unittest.TestCase):
    def test_every_list_of_styles_names_the_catalogues_styles(self):
        faults = style_faults(Sources())
        self.assertEqual(faults, [], "\n".join(faults))

    def test_every_engine_row_is_whole_and_every_driven_engine_is_catalogued(self):
        faults = engine_faults(Sources())
        self.assertEqual(faults, [], "\n".join(faults))

    def test_a_style_or_engine_in_one_list_and_not_another_fails(self):
        for check, mutations in ((style_faults, STYLE_MUTATIONS), (engine_faults, ENGINE_MUTATIONS)):
            for what, overrides, named in mutations:
                with self.subTest(what):
                    faults = check(Sources(overrides()))
                    self.assertTrue(any(named in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main()
