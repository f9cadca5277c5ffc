#!/usr/bin/env node
// The page's initial load against the whole built bundle, compressed as the program stores it
// (brotli) and as gzip. Usage: node bench/page_size.mjs [frontend-dist]  (build the page first).
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const root = process.argv[2] ?? new URL("../frontend-dist", import.meta.url).pathname;
const LIMIT = 300 * 1024;

const files = (dir) =>
  readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });

const sizes = (bytes) => ({
  raw: bytes.length,
  brotli: brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  gzip: gzipSync(bytes, { level: 9 }).length,
});

// The entry page names the main script, its style sheet and any preloaded chunks; a script's own
// static imports load with it, so follow them too.
const html = readFileSync(join(root, "index.html"), "utf8");
const initial = new Set();
for (const m of html.matchAll(/(?:src|href)="\/([^"]+\.(?:js|css))"/g)) initial.add(m[1]);
const queue = [...initial].filter((f) => f.endsWith(".js"));
while (queue.length) {
  const file = queue.pop();
  const text = readFileSync(join(root, file), "utf8");
  for (const m of text.matchAll(/(?:^|[;\n}])\s*import\s*(?:[\w*{}\s,$]+from\s*)?["']\.\/([^"']+\.js)["']/g)) {
    const dep = join(file, "..", m[1]);
    if (!initial.has(dep)) {
      initial.add(dep);
      queue.push(dep);
    }
  }
}

const total = { raw: 0, brotli: 0, gzip: 0 };
const init = { raw: 0, brotli: 0, gzip: 0 };
const rows = [];
for (const path of files(root)) {
  const rel = relative(root, path);
  const s = sizes(readFileSync(path));
  for (const k of Object.keys(total)) total[k] += s[k];
  if (initial.has(rel)) {
    for (const k of Object.keys(init)) init[k] += s[k];
    rows.push([rel, s]);
  }
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
console.log("initial load:");
for (const [rel, s] of rows) console.log(`  ${rel.padEnd(40)} ${kb(s.raw).padStart(10)} raw ${kb(s.brotli).padStart(10)} br ${kb(s.gzip).padStart(10)} gz`);
console.log(`initial JS+CSS: ${kb(init.raw)} raw, ${kb(init.brotli)} brotli, ${kb(init.gzip)} gzip`);
console.log(`whole bundle:   ${kb(total.raw)} raw, ${kb(total.brotli)} brotli, ${kb(total.gzip)} gzip`);
console.log(`initial share (brotli): ${((100 * init.brotli) / total.brotli).toFixed(1)}%`);
console.log(`target: initial load at most ${kb(LIMIT)} compressed -> ${init.gzip <= LIMIT ? "met" : "MISSED"}`);
