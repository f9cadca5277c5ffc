#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The program's code runs one way, lowest first: configuration, text and JSON, platform, IPC and sidecar, shell,
commands, application. A file may include headers of its own layer and the layers below. Every
C++ file under src/, config/ and tools/ must belong to a layer; tests and benchmarks may include
anything.

    python3 scripts/check_layers.py [ROOT]
"""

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


def layer_of(path):
    """The index of the layer that holds `path` (relative, with "/"), or None."""
    best, best_len = None, -1
    for index, (_, prefixes) in enumerate(LAYERS):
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


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    found = violations(root)
    for v in found:
        print(v)
    if found:
        print(f"{len(found)} include(s) against the layers: " + " < ".join(name for name, _ in LAYERS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
