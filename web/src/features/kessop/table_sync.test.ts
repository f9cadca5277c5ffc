import { describe, expect, it } from "vitest";
import { default_abac_policy, default_mcp_config, type AccessRule, type McpConfig } from "@/lib/wizard/wizard_state";
import { prune_abac_rules, sync_mcp_config } from "./table_sync";

const entry = (table: string, schema?: string, mutationPolicy: "read_only" | "read_write" = "read_only") => ({
  table,
  ...(schema ? { schema } : {}),
  mutationPolicy,
  maskedColumns: [],
  omittedColumns: [],
  toolRoleGrants: {},
});
const rule = (id: string, tables: string[]): AccessRule => ({
  id,
  effect: "allow",
  action: ["read"],
  resource: { table: tables },
  conditions: [],
});

describe("sync_mcp_config", () => {
  it("keeps the record when the selection matches", () => {
    const mcp: McpConfig = { ...default_mcp_config(), perTable: [entry("a", "s")] };
    expect(sync_mcp_config(["s.a"], mcp)).toBe(mcp);
  });
  it.each<[string, string[], McpConfig["perTable"], McpConfig["perTable"]]>([
    [
      "reuses an entry of the same table, adds and drops",
      ["b", "s.a"],
      [entry("a", "s", "read_write"), entry("gone")],
      [entry("b"), entry("a", "s", "read_write")],
    ],
    [
      "an entry without a schema (an older draft) by its bare name, taking the schema",
      ["s.a"],
      [entry("a", undefined, "read_write")],
      [entry("a", "s", "read_write")],
    ],
    [
      "never another schema's table of the same name",
      ["s.a", "t.a"],
      [entry("a", "t", "read_write")],
      [entry("a", "s"), entry("a", "t", "read_write")],
    ],
  ])("%s", (_n, tables, perTable, want) => {
    expect(sync_mcp_config(tables, { ...default_mcp_config(), perTable }).perTable).toEqual(want);
  });
});

describe("prune_abac_rules", () => {
  it.each<[string, string[], AccessRule[], AccessRule[]]>([
    ["rules for any table stay", [], [rule("1", [])], [rule("1", [])]],
    ["cut to the selected tables", ["s.a"], [rule("1", ["a", "b"])], [rule("1", ["a"])]],
    ["a rule left with none goes", ["s.a"], [rule("1", ["b"])], []],
  ])("%s", (_n, tables, rules, want) => {
    expect(prune_abac_rules(tables, { ...default_abac_policy(), rules }).rules).toEqual(want);
  });
  it("keeps the object when nothing changes", () => {
    const p = { ...default_abac_policy(), rules: [rule("1", ["a"])] };
    expect(prune_abac_rules(["x.a"], p)).toBe(p);
  });
});
