import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { is_known } from "./errors";

// Every failure code the background service or the program can hand a screen has a text of its
// own: a code without one reaches the user as "Something went wrong" and the bare code.
const ROOT = join(__dirname, "..", "..", "..");

function files(dir: string, ext: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "bundles" ? [] : files(path, ext);
    return path.endsWith(ext) ? [path] : [];
  });
}

/** Dotted codes as the sources raise them: SidecarError("x.y", ...) and {"code": "x.y"}. */
function raised_codes(source: string): string[] {
  const found = new Set<string>();
  const patterns = [/SidecarError\(\s*["']([a-z_]+\.[a-z_]+)["']/g, /["']code["']\s*:\s*["']([a-z_]+\.[a-z_]+)["']/g];
  for (const re of patterns) for (const m of source.matchAll(re)) found.add(m[1]!);
  return [...found];
}

/** The program's own codes: the IpcError codes its sidecar module makes. */
function program_codes(source: string): string[] {
  return [...new Set([...source.matchAll(/(?<!#include )"(sidecar\.[a-z_]+)"/g)].map((m) => m[1]!))];
}

describe("failure codes", () => {
  it.each([
    ['raise SidecarError("gen.pickup_failed", {"reason": r})', ["gen.pickup_failed"]],
    ["raise SidecarError(\n    'db.query_failed',\n    details)", ["db.query_failed"]],
    ['frame({"code": "sidecar.unknown_method", "details": {}})', ["sidecar.unknown_method"]],
    ['params.get("db.tables")', []],
  ])("are read from %j", (source, codes) => {
    expect(raised_codes(source)).toEqual(codes);
  });

  it("the service raises all have texts", () => {
    const sources = files(join(ROOT, "build-resources", "sidecar"), ".py").map((f) => readFileSync(f, "utf8"));
    const codes = new Set(sources.flatMap(raised_codes));
    expect(codes.size).toBeGreaterThan(50);
    expect([...codes].filter((c) => !is_known(c))).toEqual([]);
  });

  it("the program makes all have texts", () => {
    const sources = files(join(ROOT, "src"), ".cpp").map((f) => readFileSync(f, "utf8"));
    const codes = new Set(sources.flatMap(program_codes));
    expect([...codes].sort()).toEqual(
      expect.arrayContaining([
        "sidecar.exited",
        "sidecar.heartbeat_failed",
        "sidecar.no_writer",
        "sidecar.spawn_failed",
      ]),
    );
    expect([...codes].filter((c) => !is_known(c))).toEqual([]);
  });
});
