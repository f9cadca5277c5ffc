#!/usr/bin/env python3
"""One contract for every command, read from the three sides that must agree.

- the program's command table (dumped by command_table_dump): names, and for the table-driven
  forwarding commands the sidecar method and the argument -> parameter keys;
- the page's client (web/src, read with the TypeScript parser by page_calls.mjs): the commands it
  calls and the argument keys of each call written as an object literal;
- the sidecar's method registry (build-resources/sidecar): the methods it answers, and the keys
  each reads of its parameters (sidecar_keys.py, from the syntax tree);
- the replies: each method's declared reply type (its return annotation, which mypy holds its code
  to), web/src/backend/replies.ts as tools/replies_ts.py writes it from them, and the page's calls,
  whose type argument names Reply<"method"> of the method the command reaches.

A table of misspelt keys, one on each side, must make the contract fail; so must one of misspelt
reply keys.

Fails on a name or key that one side spells differently. Run by ctest; by hand:
    python3 tests/contract/command_contract_test.py --table-dump build/tests/command_table_dump
"""

import argparse
import copy
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import sidecar_keys

ROOT = Path(__file__).resolve().parents[2]
SIDECAR = ROOT / "build-resources" / "sidecar"
sys.path.insert(0, str(ROOT / "tools"))
import replies_ts  # noqa: E402

REPLIES = "web/src/backend/replies.ts"
# Kinds whose argument is sent as the whole parameter object: no single key to compare.
WHOLE_PAYLOAD = {"payload", "payload_or_empty", "spread_object"}
# Commands of the program that the page does not call, with the reason they exist.
NOT_FROM_THE_PAGE = {
    "ping": "the diagnostic round trip, for tests and benchmarks",
    "stream_test": "the diagnostic stream, for tests and benchmarks",
    "servers_log_tail": "the page follows a log through stream_open on servers.log_tail instead",
}
# Keys a command sends that the sidecar reads nowhere on purpose.
IGNORED_BY_THE_SIDECAR = {
    ("drafts.list", "include_deleted"): "trashed drafts are always listed",
    ("gen.generate", "columns_by_table"): "the stand-in reads the columns from the database itself",
    ("gen.generate", "indexes_by_table"): "the stand-in reads the keys from the database itself",
    ("gen.generate", "tool_role_grants"): "tool grants belong to MCP bundles, which this wizard does not make",
    ("mcp.preview_start", "bundle_name"): "the preview is found by its folder; the name labels client configs only",
}
# Sidecar methods that no command names: the program's own traffic.
PROGRAM_ONLY_METHODS = {"ping", "streams.echo"}  # the heartbeat; a diagnostic stream for tests
# Commands with logic of their own that answer with their method's reply (servers_list with the
# program's exposure records merged into its servers).
RELAYED = {
    "auth_complete_desktop_exchange": "auth.complete_desktop_exchange",
    "servers_list": "servers.list",
    "servers_start": "servers.start",
    "servers_stop": "servers.stop",
}


def table(dump):
    return json.loads(subprocess.run([dump], check=True, capture_output=True, text=True).stdout)


def page_calls(overrides=None):
    """The page's calls; `overrides` replace files' texts (by path from web/)."""
    out = subprocess.run(
        ["node", str(Path(__file__).with_name("page_calls.mjs")), str(ROOT / "web"), "--overrides"],
        input=json.dumps({"overrides": overrides or {}}),
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    # The shell's own services ("plugin:...") are not commands.
    return {name: calls for name, calls in json.loads(out).items() if ":" not in name and "|" not in name}


def sidecar_methods():
    """{method: (module from the sidecar's folder, qualified function name)} of the registry."""
    return {name: (dotted, qualname) for name, (dotted, qualname, _) in replies_ts.registry().items()}


def method_keys(registry, overrides=None):
    return sidecar_keys.method_keys(sidecar_keys.Sources(SIDECAR, overrides), registry)


def page_faults(table, page):
    """What the page sends that the program does not read, or leaves out that it requires."""
    faults = []
    for name, entry in table.items():
        if "args" not in entry:
            continue
        known = {a["arg"] for a in entry["args"]}
        required = {
            a["arg"]
            for a in entry["args"]
            if a["kind"].startswith("required") or a["kind"] in ("payload", "spread_object", "string_pairs")
        }
        for call in page.get(name, []):
            if call["keys"] is None:
                continue
            for key in set(call["keys"]) - known:
                faults.append(f"{call['file']}: {name} sends {key!r}, which the program does not read")
            if not call["spread"]:
                for key in required - set(call["keys"]):
                    faults.append(f"{call['file']}: {name} leaves out the required {key!r}")
    return faults


def sidecar_faults(table, keys):
    """What the program forwards that the sidecar does not answer or never reads."""
    faults = []
    for name, entry in table.items():
        if "method" not in entry:
            continue
        method = entry["method"]
        if method not in keys:
            faults.append(f"{name} forwards to {method!r}, which the sidecar does not answer")
            continue
        for a in entry["args"]:
            if (method, a["key"]) in IGNORED_BY_THE_SIDECAR:
                continue
            if a["kind"] not in WHOLE_PAYLOAD and a["key"] not in keys[method]:
                faults.append(f"{name} sends {a['key']!r} to {method}, which never reads it")
    return faults


def reply_faults(table, page, rendered, committed):
    """What the page's replies.ts or its calls say of a reply that the sidecar does not declare."""
    faults = []
    if rendered != committed:
        faults.append(f"{REPLIES} is not what the sidecar declares: run /usr/bin/python3 tools/replies_ts.py")
    for name, calls in page.items():
        entry = table.get(name, {})
        method = entry.get("method") or RELAYED.get(name)
        for call in calls:
            if call["replies"] is None or call["replies"] == ([method] if method else []):
                continue
            wanted = f'Reply<"{method}">' if method else "no sidecar reply (the program answers it)"
            faults.append(f"{call['file']}: {name} is typed by {call['replies']}, not {wanted}")
    return faults


def mypy_faults(overrides):
    """mypy's errors of the sidecar with some files' texts replaced (by path from its folder)."""
    with tempfile.TemporaryDirectory(prefix="contract-mypy-") as scratch:
        args = ["--config-file", str(ROOT / "pyproject.toml"), "--cache-dir", str(Path(scratch) / "cache")]
        for i, (path, text) in enumerate(overrides.items()):
            shadow = Path(scratch) / f"{i}.py"
            shadow.write_text(text, encoding="utf-8")
            args += ["--shadow-file", f"sidecar/{path}", str(shadow)]
        run = subprocess.run([sys.executable, "-m", "mypy", *args], cwd=SIDECAR.parent, capture_output=True, text=True)
    return [line for line in run.stdout.splitlines() if ": error: " in line]


def _renamed_arg(table, command, field, old, new):
    """A copy of the table with one argument's `field` ("arg" or "key") spelt `new`."""
    out = copy.deepcopy(table)
    for a in out[command]["args"]:
        if a[field] == old:
            a[field] = new
    return out


def _renamed_page_key(page, command, old, new):
    out = copy.deepcopy(page)
    for call in out[command]:
        if call["keys"]:
            call["keys"] = [new if k == old else k for k in call["keys"]]
    return out


# (side, command, the key as it should be, a misspelling, for the sidecar the file that reads it):
# each must fail the contract.
MISSPELT = [
    ("program", "db_columns", "tableName", "tablename", None),
    ("program", "db_columns", "table_name", "table_nam", None),
    ("program", "db_tables", "schemas", "schemaz", None),
    ("page", "db_columns", "tableName", "tableNam", None),
    ("page", "db_preview_query", "query", "querry", None),
    ("sidecar", "db_tables", "schemas", "schemaz", "methods/database.py"),
    ("sidecar", "db_columns", "table_name", "table_nam", "methods/database.py"),
    # Read by a helper of the method, reached through the parameters handed to it.
    ("sidecar", "gen_generate", "table_names", "table_namez", "methods/generation.py"),
    # Named by the method, read by a helper it hands the key to.
    ("sidecar", "history_get", "gen_id", "genid", "methods/history.py"),
]


# (what is misspelt, the file, the text as it should be, a misspelling): each must fail the
# contract. mypy holds what the sidecar writes to what it declares, replies.ts must be what the
# declarations make, and a page's call must be typed by the reply of the method it reaches.
WRITTEN, DECLARED, REPLIES_TS, CALL = "written", "declared", "replies.ts", "call"
MISSPELT_REPLIES = [
    (WRITTEN, "methods/database.py", '{"tables": catalogue.tables(', '{"tablez": catalogue.tables('),
    # A shape the reply names, written by a module below the method.
    (WRITTEN, "engines/postgres.py", '"orderable": orders,', '"orderabel": orders,'),
    (DECLARED, "methods/database.py", "    tables: list[DbTable]\n", "    tablez: list[DbTable]\n"),
    (REPLIES_TS, REPLIES, "  tables: DbTable[];\n", "  tablez: DbTable[];\n"),
    (CALL, "web/src/backend/client.ts", 'ic<Reply<"db.tables">>("db_tables"', 'ic<Reply<"db.table">>("db_tables"'),
]


def _misspelt(kind, path, key, misspelt):
    """The file's text with the misspelling (a sidecar file's path is from its folder)."""
    text = (SIDECAR / path if kind in (WRITTEN, DECLARED) else ROOT / path).read_text(encoding="utf-8")
    if text.count(key) != 1:
        raise AssertionError(f"{key!r} is not in {path} exactly once")
    return text.replace(key, misspelt)


class CommandContract(unittest.TestCase):
    dump = None

    @classmethod
    def setUpClass(cls):
        cls.table = table(cls.dump)
        cls.page = page_calls()
        cls.registry = sidecar_methods()
        cls.methods = method_keys(cls.registry)
        cls.replies = replies_ts.registry()
        cls.committed = (ROOT / REPLIES).read_text(encoding="utf-8")

    def test_the_page_calls_only_commands_of_the_program(self):
        self.assertEqual(sorted(set(self.page) - set(self.table)), [])

    def test_every_command_of_the_program_is_called_by_the_page(self):
        unused = set(self.table) - set(self.page) - set(NOT_FROM_THE_PAGE)
        self.assertEqual(sorted(unused), [])

    def test_the_page_sends_the_argument_keys_of_each_forwarding_row(self):
        faults = page_faults(self.table, self.page)
        self.assertEqual(faults, [], "\n".join(faults))

    def test_every_forwarding_row_names_a_method_of_the_sidecar_and_its_keys(self):
        faults = sidecar_faults(self.table, self.methods)
        self.assertEqual(faults, [], "\n".join(faults))

    def test_a_misspelt_key_on_any_side_fails_the_contract(self):
        for side, command, key, misspelt, path in MISSPELT:
            with self.subTest(side=side, command=command, key=key):
                table, page, keys = self.table, self.page, self.methods
                if side == "program":
                    field = "arg" if any(a["arg"] == key for a in table[command]["args"]) else "key"
                    table = _renamed_arg(table, command, field, key, misspelt)
                elif side == "page":
                    page = _renamed_page_key(page, command, key, misspelt)
                else:
                    text = (SIDECAR / path).read_text(encoding="utf-8")
                    self.assertIn(f'"{key}"', text)
                    keys = method_keys(self.registry, {path: text.replace(f'"{key}"', f'"{misspelt}"')})
                faults = page_faults(table, page) + sidecar_faults(table, keys)
                self.assertTrue(any(repr(key) in f or repr(misspelt) in f for f in faults), faults)

    def test_every_method_declares_its_reply_and_the_page_reads_it_as_declared(self):
        for name, method in RELAYED.items():
            self.assertNotIn("method", self.table[name], f"{name} is a forwarding row: it needs no entry")
            self.assertIn(method, self.registry, f"{name} relays {method}, which the sidecar does not answer")
        faults = reply_faults(self.table, self.page, replies_ts.render(methods=self.replies), self.committed)
        self.assertEqual(faults, [], "\n".join(faults))

    def test_a_misspelt_reply_key_on_either_side_fails_the_contract(self):
        # One type check for every key as written; each must be among its errors.
        written = [case for case in MISSPELT_REPLIES if case[0] == WRITTEN]
        errors = mypy_faults({case[1]: _misspelt(*case) for case in written})
        rendered = replies_ts.render(methods=self.replies)
        for case in MISSPELT_REPLIES:
            kind, path, _, misspelt = case
            with self.subTest(kind=kind, path=path, misspelt=misspelt):
                if kind == WRITTEN:
                    word = misspelt.split('"')[1]
                    self.assertTrue(any(path in e and word in e for e in errors), errors)
                    continue
                page, made, committed = self.page, rendered, self.committed
                if kind == DECLARED:
                    made = replies_ts.render(replies_ts.Sources(overrides={path: _misspelt(*case)}), self.replies)
                elif kind == REPLIES_TS:
                    committed = _misspelt(*case)
                else:
                    page = page_calls({path[len("web/") :]: _misspelt(*case)})
                self.assertNotEqual(reply_faults(self.table, page, made, committed), [])

    def test_every_method_of_the_sidecar_is_reached_from_the_program(self):
        named = {e["method"] for e in self.table.values() if "method" in e}
        # Commands with logic of their own name their methods in their source; the page names the
        # methods it opens as streams (stream_open's `cmd`).
        sources = "".join(p.read_text(encoding="utf-8") for p in (ROOT / "src").rglob("*.cpp"))
        sources += "".join(
            p.read_text(encoding="utf-8") for p in (ROOT / "web" / "src").rglob("*.ts*") if ".test." not in p.name
        )
        unreached = [
            m for m in self.methods if m not in named and m not in PROGRAM_ONLY_METHODS and f'"{m}"' not in sources
        ]
        self.assertEqual(sorted(unreached), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--table-dump", required=True)
    args, rest = parser.parse_known_args()
    CommandContract.dump = args.table_dump
    unittest.main(argv=[sys.argv[0]] + rest)
