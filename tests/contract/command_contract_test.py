#!/usr/bin/env python3
"""One contract for every command, read from the three sides that must agree.

- the program's command table (dumped by command_table_dump): names, and for the table-driven
  forwarding commands the sidecar method and the argument -> parameter keys;
- the page's client (web/src, read with the TypeScript parser by page_calls.mjs): the commands it
  calls and the argument keys of each call written as an object literal;
- the sidecar's method registry (build-resources/sidecar): the methods it answers, and the keys
  its method modules read.

Fails on a name or key that one side spells differently. Run by ctest; by hand:
    python3 tests/contract/command_contract_test.py --table-dump build/tests/command_table_dump
"""

import argparse
import ast
import json
import subprocess
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SIDECAR = ROOT / "build-resources" / "sidecar"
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
}
# Sidecar methods that no command names: the program's own traffic.
PROGRAM_ONLY_METHODS = {"ping", "streams.echo"}  # the heartbeat; a diagnostic stream for tests


def table(dump):
    return json.loads(subprocess.run([dump], check=True, capture_output=True, text=True).stdout)


def page_calls():
    out = subprocess.run(
        ["node", str(Path(__file__).with_name("page_calls.mjs")), str(ROOT / "web")],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    # The shell's own services ("plugin:...") are not commands.
    return {name: calls for name, calls in json.loads(out).items() if ":" not in name and "|" not in name}


def _module_path(module):
    base = SIDECAR.joinpath(*module.split("."))
    return base.with_suffix(".py") if base.with_suffix(".py").exists() else base / "__init__.py"


def _strings_and_imports(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    strings = {n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)}
    imported = set()
    for n in ast.walk(tree):
        if isinstance(n, ast.ImportFrom) and n.level:
            package = path.parent.relative_to(SIDECAR).parts
            base = list(package[: len(package) - (n.level - 1)] if n.level > 1 else package)
            if n.module:
                base += n.module.split(".")
            for alias in n.names:
                candidate = ".".join(base + [alias.name])
                imported.add(candidate if _module_path(candidate).exists() else ".".join(base))
    return strings, imported


def sidecar_methods():
    """{method: strings of its module and of the sidecar modules it imports (one level)}."""
    sys.path.insert(0, str(SIDECAR.parent))
    from sidecar import methods  # noqa: F401  (registers every method)
    from sidecar.registry import METHODS

    cache = {}

    def closure(path):
        # Every string of the module and of the sidecar modules it reaches through imports.
        seen, todo, strings = set(), [path], set()
        while todo:
            p = todo.pop()
            if p in seen or not p.exists():
                continue
            seen.add(p)
            if p not in cache:
                cache[p] = _strings_and_imports(p)
            found, imported = cache[p]
            strings |= found
            todo.extend(_module_path(m) for m in imported)
        return strings

    return {name: closure(Path(sys.modules[m.fn.__module__].__file__)) for name, m in METHODS.items()}


class CommandContract(unittest.TestCase):
    dump = None

    @classmethod
    def setUpClass(cls):
        cls.table = table(cls.dump)
        cls.page = page_calls()
        cls.methods = sidecar_methods()

    def test_the_page_calls_only_commands_of_the_program(self):
        self.assertEqual(sorted(set(self.page) - set(self.table)), [])

    def test_every_command_of_the_program_is_called_by_the_page(self):
        unused = set(self.table) - set(self.page) - set(NOT_FROM_THE_PAGE)
        self.assertEqual(sorted(unused), [])

    def test_the_page_sends_the_argument_keys_of_each_forwarding_row(self):
        faults = []
        for name, entry in self.table.items():
            if "args" not in entry:
                continue
            known = {a["arg"] for a in entry["args"]}
            required = {
                a["arg"]
                for a in entry["args"]
                if a["kind"].startswith("required") or a["kind"] in ("payload", "spread_object", "string_pairs")
            }
            for call in self.page.get(name, []):
                if call["keys"] is None:
                    continue
                for key in set(call["keys"]) - known:
                    faults.append(f"{call['file']}: {name} sends {key!r}, which the program does not read")
                if not call["spread"]:
                    for key in required - set(call["keys"]):
                        faults.append(f"{call['file']}: {name} leaves out the required {key!r}")
        self.assertEqual(faults, [], "\n".join(faults))

    def test_every_forwarding_row_names_a_method_of_the_sidecar_and_its_keys(self):
        faults = []
        for name, entry in self.table.items():
            if "method" not in entry:
                continue
            method = entry["method"]
            if method not in self.methods:
                faults.append(f"{name} forwards to {method!r}, which the sidecar does not answer")
                continue
            for a in entry["args"]:
                if (method, a["key"]) in IGNORED_BY_THE_SIDECAR:
                    continue
                if a["kind"] not in WHOLE_PAYLOAD and a["key"] not in self.methods[method]:
                    faults.append(f"{name} sends {a['key']!r} to {method}, which never reads it")
        self.assertEqual(faults, [], "\n".join(faults))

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
