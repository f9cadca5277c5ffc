"""The parameter keys each sidecar method reads, taken from its code's syntax tree.

A method gets its parameters as its first argument. A key counts as read where that object (or
the argument of a function it is handed to, followed through the sidecar's modules) is asked for
it: params.get("k"), params["k"], "k" in params, or one of the Params readers (text, object, ...).
A key taken from a loop over a tuple of texts counts for each of them. A string that only appears
somewhere in a module reads nothing.
"""

import ast
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from sidecar_source import Sources, function  # noqa: E402,F401  (Sources: the modules this reads)

# The Params readers (params.py) and dict's own.
READERS = {"get", "pop", "setdefault", "text", "optional_text", "object", "texts", "integer"}


def _constant_loops(fn):
    """{variable: [texts]} of the loops (and comprehensions) over a literal tuple or list of texts."""
    out = {}
    for node in ast.walk(fn):
        pairs = []
        if isinstance(node, (ast.For, ast.AsyncFor)):
            pairs.append((node.target, node.iter))
        elif isinstance(node, ast.comprehension):
            pairs.append((node.target, node.iter))
        for target, it in pairs:
            if isinstance(target, ast.Name) and isinstance(it, (ast.Tuple, ast.List)):
                texts = [e.value for e in it.elts if isinstance(e, ast.Constant) and isinstance(e.value, str)]
                if texts and len(texts) == len(it.elts):
                    out.setdefault(target.id, []).extend(texts)
    return out


def _text(node):
    return isinstance(node, ast.Constant) and isinstance(node.value, str)


def _is(node, name):
    return isinstance(node, ast.Name) and node.id == name


class _Reader:
    def __init__(self, sources):
        self.sources = sources
        self.memo = {}

    def resolve(self, module, func):
        """(module, FunctionDef) a call's target names in the sidecar, or None."""
        if isinstance(func, ast.Name):
            if func.id in module.functions:
                return module, module.functions[func.id]
            if module.own_import(func.id):
                where, name = module.own_import(func.id)
                target = self.sources.module(where)
                if target is not None and name in target.functions:
                    return target, target.functions[name]
        elif isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name) and module.own_import(func.value.id):
            where, name = module.own_import(func.value.id)
            target = self.sources.module(f"{where}.{name}" if where else name)
            if target is not None and func.attr in target.functions:
                return target, target.functions[func.attr]
        return None

    def keys(self, module, fn, param, bound=()):
        """The keys function `fn` of `module` reads of its argument `param`; `bound` pairs the
        names of its other arguments with the texts a caller passed them."""
        memo_key = (module.dotted, fn.name, param, bound)
        if memo_key in self.memo:
            return self.memo[memo_key]
        self.memo[memo_key] = set()  # a call that comes back here adds nothing new
        found = set()
        loops = _constant_loops(fn)
        for name, text in bound:
            loops.setdefault(name, []).append(text)

        def texts_of(node):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                return [node.value]
            if isinstance(node, ast.Name):
                return loops.get(node.id, [])
            return []

        for node in ast.walk(fn):
            if isinstance(node, ast.Call):
                f = node.func
                if isinstance(f, ast.Attribute) and _is(f.value, param) and f.attr in READERS and node.args:
                    found.update(texts_of(node.args[0]))
                handed = [(i, None) for i, a in enumerate(node.args) if _is(a, param)]
                handed += [(None, k.arg) for k in node.keywords if k.arg and _is(k.value, param)]
                if handed:
                    target = self.resolve(module, f)
                    if target is not None:
                        callee_module, callee = target
                        names = [a.arg for a in callee.args.posonlyargs + callee.args.args]
                        # Texts handed along with the parameters, as the keys the callee reads.
                        given = [(names[i], a.value) for i, a in enumerate(node.args[: len(names)]) if _text(a)]
                        given += [(k.arg, k.value.value) for k in node.keywords if k.arg and _text(k.value)]
                        for index, keyword in handed:
                            name = keyword if keyword is not None else (names[index] if index < len(names) else None)
                            if name is not None:
                                found |= self.keys(callee_module, callee, name, tuple(sorted(given)))
            elif isinstance(node, ast.Subscript) and _is(node.value, param):
                found.update(texts_of(node.slice))
            elif isinstance(node, ast.Compare) and len(node.ops) == 1 and isinstance(node.ops[0], (ast.In, ast.NotIn)):
                if _is(node.comparators[0], param):
                    found.update(texts_of(node.left))
        self.memo[memo_key] = found
        return found


def method_keys(sources, methods):
    """{method name: keys it reads}; `methods` maps each name to (module dotted, qualified name)."""
    reader = _Reader(sources)
    out = {}
    for name, (dotted, qualname) in methods.items():
        module = sources.module(dotted)
        fn = function(module, qualname)
        if fn is None:
            out[name] = set()
            continue
        args = fn.args.posonlyargs + fn.args.args
        out[name] = reader.keys(module, fn, args[0].arg) if args else set()
    return out
