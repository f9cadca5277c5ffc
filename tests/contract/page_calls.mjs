// Prints every command call of the page's sources as JSON: {name: [{file, keys, spread, replies}]}.
// A call is invoke_command / ic / invoke with a string literal name; `keys` are the argument
// object's own keys (null when the arguments are not an object literal), `spread` says whether
// the literal spreads another object in, `replies` the methods whose Reply<"method"> its type
// argument names (null without a type argument: the call reads nothing of its answer).
// Reads stdin {overrides: {file from web/: text}} when given, so a test can try a change.
import { createRequire } from "node:module";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";

const webDir = resolve(process.argv[2]);
const require = createRequire(join(webDir, "package.json"));
const ts = require("typescript");
const CALLERS = new Set(["invoke_command", "ic", "invoke"]);

function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.(ts|tsx)$/.test(name)) yield path;
  }
}

const overrides = process.argv[3] === "--overrides" ? JSON.parse(readFileSync(0, "utf8")).overrides : {};

function replies_of(typeArguments) {
  if (!typeArguments) return null;
  const found = [];
  const visit = (node) => {
    if (ts.isTypeReferenceNode(node) && ts.isIdentifier(node.typeName) && node.typeName.text === "Reply") {
      const [first] = node.typeArguments ?? [];
      if (first && ts.isLiteralTypeNode(first) && ts.isStringLiteral(first.literal)) found.push(first.literal.text);
    }
    ts.forEachChild(node, visit);
  };
  typeArguments.forEach(visit);
  return found;
}

const calls = {};
for (const file of sources(join(webDir, "src"))) {
  const text = overrides[relative(webDir, file)] ?? readFileSync(file, "utf8");
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const visit = (node) => {
    if (ts.isCallExpression(node) && ts.isIdentifier(node.expression) && CALLERS.has(node.expression.text)) {
      const [first, second] = node.arguments;
      if (first && ts.isStringLiteral(first)) {
        let keys = second ? null : [];
        let spread = false;
        if (second && ts.isObjectLiteralExpression(second)) {
          keys = [];
          for (const p of second.properties) {
            if (ts.isSpreadAssignment(p)) spread = true;
            else if (p.name && (ts.isIdentifier(p.name) || ts.isStringLiteral(p.name))) keys.push(p.name.text);
          }
        }
        const replies = replies_of(node.typeArguments);
        (calls[first.text] ??= []).push({ file: relative(webDir, file), keys, spread, replies });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
}
process.stdout.write(JSON.stringify(calls));
