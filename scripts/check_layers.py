#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The program's code runs one way, lowest first: configuration, text and JSON, platform, IPC and sidecar, shell,
commands, application. A file may include headers of its own layer and the layers below. Every
C++ file under src/, config/ and tools/ must belong to a layer; tests and benchmarks may include
anything.

The sidecar's Python runs one way too (PY_LAYERS below): its entry points, methods, domain, the
engines, store and API styles, its base modules; the preview servers' package (bundles/) is copied
into every bundle and imports nothing of the sidecar.

    python3 scripts/check_layers.py [ROOT]
"""

import ast
import re
import sys
from pathlib import Path

# Lowest first. A path belongs to the layer of the longest folder that holds it; a file straight
# under src/ is in none, so every module sits in the folder of its namespace.
LAYERS = [
    # Data only: the configuration includes nothing of the code.
    ("configuration", ["config/"]),
    ("text and JSON", ["src/text/", "src/args/", "src/json/", "src/logs/"]),
    ("platform", ["src/platform/"]),
    ("IPC and sidecar", ["src/ipc/", "src/sidecar/"]),
    ("shell", ["src/shell/"]),
    ("commands", ["src/commands/", "src/deep_link/"]),
    ("application", ["src/app/", "tools/"]),
]

CHECKED = ("src/", "config/", "tools/")
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# Quoted includes are written from src/ ("shell/shell.hpp") or from the top ("config/app_config.hpp").
SEARCH = ("src/", "")


def layer_of(path, layers=None):
    """The index of the layer that holds `path` (relative, with "/"), or None."""
    best, best_len = None, -1
    for index, (_, prefixes) in enumerate(LAYERS if layers is None else layers):
        for prefix in prefixes:
            if path.startswith(prefix) and len(prefix) > best_len:
                best, best_len = index, len(prefix)
    return best


def resolve(root, name):
    """The included header as a path from the top, or None for one outside the program's code."""
    for base in SEARCH:
        candidate = base + name
        # Generated headers are made from a template of the same name.
        if (root / candidate).is_file() or (root / (candidate + ".in")).is_file():
            return candidate
    return None


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def violations(root):
    root = Path(root)
    found = []
    for top in CHECKED:
        for file in sorted((root / top).rglob("*")) if (root / top).is_dir() else []:
            if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
                continue
            rel = file.relative_to(root).as_posix()
            own = layer_of(rel)
            if own is None:
                found.append(f"{rel}: in no layer (add it to LAYERS in scripts/check_layers.py)")
                continue
            text = strip_comments(file.read_text(encoding="utf-8", errors="replace"))
            for line_no, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, m.group(1))
                if target is None:
                    continue
                theirs = layer_of(target)
                if theirs is None:
                    found.append(f"{rel}:{line_no}: includes {m.group(1)}, which is in no layer")
                elif theirs > own:
                    found.append(
                        f"{rel}:{line_no}: {LAYERS[own][0]} includes {m.group(1)} "
                        f"of the higher layer {LAYERS[theirs][0]}"
                    )
    return found


# ---- the sidecar's Python ---------------------------------------------------------------------

PY_ROOT = "build-resources/sidecar/"
# Lowest first, by path from PY_ROOT; as above, a prefix without "/" names one module.
_RT = "bundles/preview_runtime/"
PY_LAYERS = [
    # Lowest, so that nothing of the sidecar can be imported from it. Inside the servers' runtime
    # the engines build on its base and the registry (db) sits above them, the servers on top.
    (
        "runtime's base",
        [_RT + m for m in ("settings.", "db_types.", "access.", "values.", "pg_rows.", "queries.", "base.")],
    ),
    ("runtime's engines", [_RT + "postgres.", _RT + "mysql."]),
    ("bundles", ["bundles/"]),
    ("base", ["__init__.", "errors.", "params.", "paths.", "registry.", "notices.", "bundled.", "transport."]),
    ("engines, store and styles", ["engines/", "styles/", "store.", "session.", "cloud."]),
    # Kept processes, their logs, the state file and the LAN address: the servers' domain and the
    # MCP previews build on them; they know nothing of bundles or databases.
    (
        "kept processes",
        ["domain/servers/kept.", "domain/servers/logs.", "domain/servers/state.", "domain/servers/exposure."],
    ),
    ("domain", ["domain/"]),
    ("methods", ["methods/"]),
    ("entry", ["__main__.", "server.", "dispatch.", "keeper."]),
]


def _py_module(base, dotted):
    """The file of a module (base / dotted as a path) relative to the sidecar, or None."""
    path = base / Path(*dotted.split(".")) if dotted else base
    for candidate in (path.with_suffix(".py"), path / "__init__.py"):
        if candidate.is_file():
            return candidate
    return None


def _py_imports(file, pkg_root):
    """[(line, name as written, file imported or None outside the sidecar)] of every import,
    those inside functions too."""
    tree = ast.parse(file.read_text(encoding="utf-8", errors="replace"))
    out = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == "sidecar" or alias.name.startswith("sidecar."):
                    out.append((node.lineno, alias.name, _py_module(pkg_root, alias.name[len("sidecar.") :])))
        elif isinstance(node, ast.ImportFrom):
            module = node.module or ""
            if node.level:
                base = file.parent
                for _ in range(node.level - 1):
                    base = base.parent
                dotted, written = module, "." * node.level + module
            elif module == "sidecar" or module.startswith("sidecar."):
                base, dotted, written = pkg_root, module[len("sidecar.") :], module
            else:
                continue
            target = _py_module(base, dotted)
            # "from . import a, b": each name may be a module of its own.
            for alias in node.names:
                sub = _py_module(base, f"{dotted}.{alias.name}" if dotted else alias.name)
                out.append((node.lineno, f"{written} import {alias.name}", sub or target))
    return out


def py_violations(root):
    pkg_root = Path(root) / PY_ROOT
    found = []
    if not pkg_root.is_dir():
        return found
    for file in sorted(pkg_root.rglob("*.py")):
        rel = file.relative_to(pkg_root).as_posix()
        own = layer_of(rel, PY_LAYERS)
        shown = PY_ROOT + rel
        if own is None:
            found.append(f"{shown}: in no layer (add it to PY_LAYERS in scripts/check_layers.py)")
            continue
        for line_no, written, target in _py_imports(file, pkg_root):
            if target is None:
                continue
            try:
                theirs_rel = target.resolve().relative_to(pkg_root.resolve()).as_posix()
            except ValueError:
                found.append(f"{shown}:{line_no}: imports {written}, outside the sidecar")
                continue
            theirs = layer_of(theirs_rel, PY_LAYERS)
            if theirs is None:
                found.append(f"{shown}:{line_no}: imports {written}, which is in no layer")
            elif theirs > own:
                found.append(
                    f"{shown}:{line_no}: {PY_LAYERS[own][0]} imports {written} "
                    f"of the higher layer {PY_LAYERS[theirs][0]}"
                )
    return found


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    rc = 0
    for check, what, layers in (
        (violations, "include(s) against the layers", LAYERS),
        (py_violations, "import(s) against the sidecar's layers", PY_LAYERS),
    ):
        found = check(root)
        for v in found:
            print(v)
        if found:
            print(f"{len(found)} {what}: " + " < ".join(name for name, _ in layers))
            rc = 1
    return rc


if __name__ == "__main__":
    sys.exit(main(sys.argv))
