"""The stand-in sidecar's modules as syntax trees, for the tools and tests that read its code
(tools/replies_ts.py, tests/contract/sidecar_keys.py): each parsed once, with texts of a test's own
in place of some files."""

import ast
from pathlib import Path

SIDECAR = Path(__file__).resolve().parents[1] / "build-resources" / "sidecar"


class Module:
    """One module: its functions, classes and top-level assignments, and the names it imports."""

    def __init__(self, dotted, path, text, root=SIDECAR):
        self.dotted = dotted
        self.rel = path.relative_to(root).as_posix()
        self.is_package = path.name == "__init__.py"
        self.lines = text.splitlines()
        tree = ast.parse(text)
        self.functions = {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
        self.classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
        self.assignments = {}
        for n in tree.body:
            if isinstance(n, ast.Assign) and len(n.targets) == 1 and isinstance(n.targets[0], ast.Name):
                self.assignments[n.targets[0].id] = n
            elif isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name) and n.value is not None:
                self.assignments[n.target.id] = n
        # name -> (True for a relative import of the sidecar's own, the module's dotted name, the
        # name there), from the imports anywhere in the module
        self.imports = {}
        package = dotted.split(".") if self.is_package else dotted.split(".")[:-1]
        for node in ast.walk(tree):
            if not isinstance(node, ast.ImportFrom):
                continue
            where = node.module or ""
            if node.level:
                base = package[: len(package) - (node.level - 1)] if node.level > 1 else list(package)
                where = ".".join(base + (node.module.split(".") if node.module else []))
            for alias in node.names:
                self.imports[alias.asname or alias.name] = (bool(node.level), where, alias.name)

    def own_import(self, name):
        """(module dotted, name there) of a name imported from the sidecar itself, or None."""
        found = self.imports.get(name)
        return found[1:] if found and found[0] else None

    def comment_above(self, node):
        """The comment lines just above a statement, without their '#'."""
        out, line = [], node.lineno - 2
        while line >= 0 and self.lines[line].strip().startswith("#"):
            out.insert(0, self.lines[line].strip()[1:].strip())
            line -= 1
        return " ".join(out)


class Sources:
    """The sidecar's modules, parsed once; `overrides` replace a file's text (by its path from the
    sidecar's folder), so a test can try a change without touching the tree."""

    def __init__(self, root=SIDECAR, overrides=None):
        self.root = Path(root)
        self.overrides = dict(overrides or {})
        self._modules = {}

    def module(self, dotted):
        """The parsed module "domain.database" (a package's __init__), or None."""
        if dotted not in self._modules:
            base = self.root.joinpath(*dotted.split(".")) if dotted else self.root
            found = None
            for path in (base.with_suffix(".py"), base / "__init__.py"):
                rel = path.relative_to(self.root).as_posix()
                if rel in self.overrides or path.is_file():
                    text = self.overrides.get(rel)
                    text = text if text is not None else path.read_text(encoding="utf-8")
                    found = Module(dotted, path, text, self.root)
                    break
            self._modules[dotted] = found
        return self._modules[dotted]


def function(module, qualname):
    """The definition of "f" or of "f.<locals>.g" in a module, or None."""
    parts = [p for p in qualname.split(".") if p != "<locals>"]
    fn = module.functions.get(parts[0]) if module is not None else None
    for part in parts[1:]:
        inner = [n for n in ast.walk(fn) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.name == part]
        fn = inner[0] if fn is not None and inner else None
    return fn
