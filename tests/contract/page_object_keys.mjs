// Prints the keys of named object literals in the page's (or any JavaScript) sources, read with the
// TypeScript parser: stdin {requests: [{file, name}], overrides: {file: text}} with files relative
// to ROOT, stdout {"file#name": [key, ...] or null when no such object is found}.
//   node page_object_keys.mjs ROOT < requests.json
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";

const root = resolve(process.argv[2]);
const require = createRequire(join(root, "web", "package.json"));
const ts = require("typescript");
const { requests, overrides = {} } = JSON.parse(readFileSync(0, "utf8"));

// `const NAME = {...}`, also behind `as const`, `satisfies T` or a type annotation.
function object_of(init) {
  let node = init;
  while (node && (ts.isAsExpression(node) || ts.isSatisfiesExpression(node) || ts.isParenthesizedExpression(node)))
    node = node.expression;
  return node && ts.isObjectLiteralExpression(node) ? node : null;
}

function keys_of(file, name) {
  const text = overrides[file] ?? readFileSync(join(root, file), "utf8");
  const kind = /\.[jt]sx$/.test(file) ? ts.ScriptKind.TSX : file.endsWith(".ts") ? ts.ScriptKind.TS : ts.ScriptKind.JS;
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
  let found = null;
  const visit = (node) => {
    if (found) return;
    if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.name.text === name) {
      const obj = object_of(node.initializer);
      if (obj) {
        found = obj.properties
          .filter((p) => p.name && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name)))
          .map((p) => p.name.text);
        return;
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return found;
}

const out = {};
for (const { file, name } of requests) out[`${file}#${name}`] = keys_of(file, name);
process.stdout.write(JSON.stringify(out));
