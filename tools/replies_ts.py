#!/usr/bin/env python3
"""Writes web/src/backend/replies.ts, the page's types of what the sidecar's methods answer, from
the one place they are declared: each method's return annotation (a TypedDict of methods/, or of
the module below it that writes the shape) and the types it names, read from the syntax tree.

    /usr/bin/python3 tools/replies_ts.py           writes the file
    /usr/bin/python3 tools/replies_ts.py --check   exit 1 when the file is not what it would write

The command contract (tests/contract/command_contract_test.py) fails while the file differs.
"""

import argparse
import ast
import re
import sys
from pathlib import Path

from sidecar_source import SIDECAR, Sources, function

ROOT = Path(__file__).resolve().parents[1]
OUTPUT = ROOT / "web" / "src" / "backend" / "replies.ts"

HEADER = """\
// What the sidecar's methods answer, written by tools/replies_ts.py from the reply types the
// methods declare (build-resources/sidecar/methods/ and the shapes they name): do not edit, change
// the declaration and run /usr/bin/python3 tools/replies_ts.py. The client's wrappers are typed by
// Reply<"method">; the screens still check what they read, as a reply may come from an older
// sidecar.
"""

PRIMITIVES = {"str": "string", "int": "number", "float": "number", "bool": "boolean", "object": "unknown"}
SEQUENCES = {"list", "List", "Sequence", "tuple", "Tuple", "frozenset", "set"}
MAPPINGS = {"dict", "Dict", "Mapping"}
ITERATORS = {"Iterator", "Iterable", "Generator"}
IDENTIFIER = re.compile(r"^[A-Za-z_$][A-Za-z0-9_$]*$")


class DeclarationError(Exception):
    pass


def registry():
    """{method: (module dotted from the sidecar's folder, qualified function name, stream)}."""
    sys.path.insert(0, str(SIDECAR.parent))
    from sidecar import methods  # noqa: F401  (registers every method)
    from sidecar.registry import METHODS

    return {
        name: (m.fn.__module__[len("sidecar.") :], m.fn.__qualname__, m.stream) for name, m in sorted(METHODS.items())
    }


class Writer:
    def __init__(self, sources):
        self.sources = sources
        self.declared = {}  # TypeScript name -> (module rel, text), in the order first reached
        self.sections = {}  # module rel -> [TypeScript names]

    def _where(self, module, name):
        """What `name` as written in `module` is: (module, name) of a type the sidecar declares,
        ("module", module) of one of its modules, ("typing", name) of typing's and the builtins'."""
        if name in module.classes or name in module.assignments:
            return module, name
        if name not in module.imports:
            return "typing", name
        own, where, original = module.imports[name]
        if not own:
            if where in ("typing", "typing_extensions", "collections.abc"):
                return "typing", original
            raise DeclarationError(f"{module.rel}: {name} comes from {where}, outside the sidecar")
        inner = self.sources.module(f"{where}.{original}" if where else original)
        if inner is not None:
            return "module", inner
        target = self.sources.module(where)
        if target is None:
            raise DeclarationError(f"{module.rel}: no module {where} for {name}")
        return self._where(target, original)

    def type_of(self, module, node):
        if node is None:
            raise DeclarationError(f"{module.rel}: a reply without a declared type")
        if isinstance(node, ast.Constant):
            if node.value is None:
                return "null"
            if isinstance(node.value, str):
                raise DeclarationError(f"{module.rel}:{node.lineno}: a type written as text ({node.value!r})")
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            return f"{self.type_of(module, node.left)} | {self.type_of(module, node.right)}"
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name):
            kind, inner = self._where(module, node.value.id)
            if kind == "module":
                return self.type_of(inner, ast.Name(id=node.attr, lineno=node.lineno))
        if isinstance(node, ast.Name):
            where, name = self._where(module, node.id)
            if where == "typing":
                if name in PRIMITIVES:
                    return PRIMITIVES[name]
                if name in ("Any", "None"):
                    return "unknown" if name == "Any" else "null"
                raise DeclarationError(f"{module.rel}:{node.lineno}: no TypeScript for {node.id}")
            if where == "module":
                raise DeclarationError(f"{module.rel}:{node.lineno}: {node.id} is a module, not a type")
            return self.named(where, name)
        if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name):
            where, name = self._where(module, node.value.id)
            args = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
            if where == "typing":
                if name == "Optional":
                    return f"{self.type_of(module, args[0])} | null"
                if name == "Union":
                    return " | ".join(self.type_of(module, a) for a in args)
                if name == "Literal":
                    return " | ".join(_literal(module, a) for a in args)
                if name in SEQUENCES:
                    if name in ("tuple", "Tuple") and not (len(args) == 2 and _is_ellipsis(args[1])):
                        return "[" + ", ".join(self.type_of(module, a) for a in args) + "]"
                    inner = self.type_of(module, args[0])
                    return f"({inner})[]" if " " in inner else f"{inner}[]"
                if name in MAPPINGS:
                    return f"Record<{self.type_of(module, args[0])}, {self.type_of(module, args[1])}>"
            raise DeclarationError(f"{module.rel}:{node.lineno}: no TypeScript for {ast.unparse(node)}")
        raise DeclarationError(f"{module.rel}:{node.lineno}: no TypeScript for {ast.unparse(node)}")

    def named(self, module, name):
        """The TypeScript name of a TypedDict or alias of `module`, declared on first use."""
        if name in self.declared:
            if self.declared[name][0] != module.rel:
                raise DeclarationError(f"{name} is declared in {self.declared[name][0]} and in {module.rel}")
            return name
        self.declared[name] = (module.rel, None)
        self.sections.setdefault(module.rel, []).append(name)
        if name in module.classes:
            text = self._interface(module, module.classes[name])
        elif name in module.assignments:
            node = module.assignments[name]
            note = module.comment_above(node)
            text = _doc(note, "") + f"export type {name} = {self.type_of(module, node.value)};\n"
        else:
            raise DeclarationError(f"{module.rel}: no type {name}")
        self.declared[name] = (module.rel, text)
        return name

    def _interface(self, module, cls):
        bases, total = [], True
        for b in cls.bases:
            where, name = self._where(module, b.id) if isinstance(b, ast.Name) else ("", "")
            if where == "typing" and name == "TypedDict":
                continue
            if where == "typing" or not name:
                raise DeclarationError(f"{module.rel}:{cls.lineno}: {cls.name} is not a TypedDict")
            bases.append(self.named(where, name))
        for k in cls.keywords:
            if k.arg == "total" and isinstance(k.value, ast.Constant):
                total = bool(k.value.value)
        if not bases and not any(self._where(module, b.id) == ("typing", "TypedDict") for b in cls.bases):
            raise DeclarationError(f"{module.rel}:{cls.lineno}: {cls.name} is not a TypedDict")
        lines = []
        body = cls.body
        doc = ast.get_docstring(cls)
        for stmt in body:
            if not isinstance(stmt, ast.AnnAssign) or not isinstance(stmt.target, ast.Name):
                continue
            annotation, optional = stmt.annotation, not total
            if isinstance(annotation, ast.Subscript) and isinstance(annotation.value, ast.Name):
                where, head = self._where(module, annotation.value.id)
                if where == "typing" and head in ("NotRequired", "Required"):
                    optional = head == "NotRequired"
                    annotation = annotation.slice
            note = module.comment_above(stmt)
            mark = "?" if optional else ""
            lines.append(_doc(note, "  ") + f"  {stmt.target.id}{mark}: {self.type_of(module, annotation)};\n")
        extends = f" extends {', '.join(bases)}" if bases else ""
        if not lines:
            return _doc(doc, "") + f"export type {cls.name} = {' & '.join(bases) or 'Record<string, never>'};\n"
        return _doc(doc, "") + f"export interface {cls.name}{extends} {{\n" + "".join(lines) + "}\n"

    def reply_of(self, dotted, qualname, stream):
        module = self.sources.module(dotted)
        fn = function(module, qualname)
        if fn is None:
            raise DeclarationError(f"{dotted}: no function {qualname}")
        node = fn.returns
        if node is None:
            raise DeclarationError(f"{module.rel}:{fn.lineno}: {qualname} declares no reply type (-> ...)")
        if stream:
            if not (isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name)):
                raise DeclarationError(f"{module.rel}:{fn.lineno}: stream {qualname} must return Iterator[item]")
            where, head = self._where(module, node.value.id)
            if where != "typing" or head not in ITERATORS:
                raise DeclarationError(f"{module.rel}:{fn.lineno}: stream {qualname} must return Iterator[item]")
            node = node.slice.elts[0] if isinstance(node.slice, ast.Tuple) else node.slice
        return self.type_of(module, node)


def _is_ellipsis(node):
    return isinstance(node, ast.Constant) and node.value is Ellipsis


def _literal(module, node):
    if isinstance(node, ast.Constant) and isinstance(node.value, (str, int, bool)):
        if isinstance(node.value, bool):
            return "true" if node.value else "false"
        return f'"{node.value}"' if isinstance(node.value, str) else str(node.value)
    raise DeclarationError(f"{module.rel}:{node.lineno}: a Literal of {ast.unparse(node)}")


def _doc(text, indent, width=100):
    """A JSDoc comment of `text`, on one line when it fits, else wrapped."""
    if not text:
        return ""
    words = text.split()
    one = f"{indent}/** {' '.join(words)} */"
    if len(one) <= width:
        return one + "\n"
    lines, line = [], ""
    for word in words:
        if line and len(indent) + 3 + len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    lines.append(line)
    return f"{indent}/**\n" + "".join(f"{indent} * {l}\n" for l in lines) + f"{indent} */\n"


def _key(name):
    return name if IDENTIFIER.match(name) else f'"{name}"'


def render(sources=None, methods=None):
    """The text of replies.ts for the sidecar's tree (with `sources`' overrides)."""
    sources = sources or Sources()
    methods = registry() if methods is None else methods
    writer = Writer(sources)
    replies, items = [], []
    for name, (dotted, qualname, stream) in sorted(methods.items()):
        (items if stream else replies).append((name, writer.reply_of(dotted, qualname, stream)))
    out = [HEADER]
    # The methods' own first, then the shapes of the modules below them.
    for rel, names in sorted(writer.sections.items(), key=lambda item: (not item[0].startswith("methods/"), item[0])):
        out.append(f"\n// ---- {rel} " + "-" * max(0, 96 - len(rel) - 9) + "\n")
        out += ["\n" + writer.declared[n][1] for n in names]
    out.append("\n/** What each method answers. */\nexport interface MethodReplies {\n")
    out += [f"  {_key(name)}: {ts};\n" for name, ts in replies]
    out.append("}\n\n/** What each stream method yields, item by item. */\nexport interface StreamItems {\n")
    out += [f"  {_key(name)}: {ts};\n" for name, ts in items]
    out.append("}\n\n/** The reply of the method `M`. */\n")
    out.append("export type Reply<M extends keyof MethodReplies> = MethodReplies[M];\n")
    out.append("\n/** An item of the stream method `M`. */\n")
    out.append("export type StreamItem<M extends keyof StreamItems> = StreamItems[M];\n")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true", help="exit 1 when the file differs")
    args = parser.parse_args()
    try:
        text = render()
    except DeclarationError as e:
        print(f"replies_ts: {e}", file=sys.stderr)
        return 1
    if args.check:
        same = OUTPUT.is_file() and OUTPUT.read_text(encoding="utf-8") == text
        if not same:
            print(f"{OUTPUT.relative_to(ROOT)} is not what tools/replies_ts.py writes", file=sys.stderr)
        return 0 if same else 1
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
