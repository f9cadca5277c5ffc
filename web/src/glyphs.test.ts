import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// The symbols the page's texts use as icons must come from the page's own font (index.css): a
// symbol outside its range falls back to whatever the system has, often a bar or a box.
const SYMBOLS = /[\u2190-\u21FF\u2300-\u23FF\u25A0-\u25FF\u2600-\u27BF\u27F0-\u27FF\u2B00-\u2BFF]/gu;

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

function font_range(css: string): Set<number> {
  const face = /@font-face\s*{[^}]*font-family:\s*"Corvane Glyphs"[^}]*unicode-range:\s*([^;]+);/.exec(css);
  return new Set((face?.[1] ?? "").split(",").map((r) => parseInt(r.trim().replace(/^U\+/i, ""), 16)));
}

describe("the page's symbol font", () => {
  it("covers every symbol the page's texts show", () => {
    const used = new Set(sources(__dirname).flatMap((f) => readFileSync(f, "utf8").match(SYMBOLS) ?? []));
    const range = font_range(readFileSync(join(__dirname, "index.css"), "utf8"));
    expect(used.size).toBeGreaterThan(0);
    const missing = [...used].filter((c) => !range.has(c.codePointAt(0)!));
    expect(missing).toEqual([]);
  });
});
