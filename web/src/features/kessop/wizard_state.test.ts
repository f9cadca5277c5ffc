import { describe, expect, it } from "vitest";
import {
  api_base_name,
  bare_name,
  clamp_step,
  schema_of,
  shared_bare_names,
  table_label,
} from "@/lib/wizard/wizard_state";
import { publish_locked } from "./wizard_flow";

describe("clamp_step", () => {
  it.each([
    [3, 3],
    [-1, 0],
    [9, 8],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    ["5", 0],
    [undefined, 0],
    [null, 0],
  ])("%s gives %s", (input, want) => expect(clamp_step(input)).toBe(want));
});

describe("names", () => {
  it.each([
    ["sales.orders", "orders", "sales"],
    ["a.b.c", "b.c", "a"],
    ["orders", "orders", undefined],
  ])("%s", (q, bare, schema) => {
    expect(bare_name(q)).toBe(bare);
    expect(schema_of(q)).toBe(schema);
  });
  it.each([
    [["public.orders"], "api_x", "orders"],
    [["public.orders", "public.items"], "api_x", "api_x"],
    [[], "api_x", "api_x"],
  ])("api_base_name %j", (tables, bundle, want) => expect(api_base_name(tables, bundle)).toBe(want));
});

describe("publish_locked", () => {
  it.each([
    ["idle", "idle", false],
    ["publishing", "idle", true],
    ["success", "idle", true],
    ["error", "idle", false],
    ["idle", "saving", true],
    ["idle", "saved", false],
  ])("%s / %s", (publishState, saveState, want) => expect(publish_locked({ publishState, saveState })).toBe(want));
});

describe("tables of several schemas", () => {
  it.each<[string, string[], string[], [string, string][]]>([
    ["one schema: bare names", ["s.a", "s.b"], ["a", "b"], []],
    ["several schemas: qualified", ["pr.p", "pe.q"], ["pr.p", "pe.q"], []],
    ["a bare name among schemas counts as a schema of its own", ["p", "pe.q"], ["p", "pe.q"], []],
    ["the same bare name in two schemas", ["pr.p", "x.y", "pe.p"], ["pr.p", "x.y", "pe.p"], [["pr.p", "pe.p"]]],
    [
      "and once more",
      ["a.t", "b.t", "c.t"],
      ["a.t", "b.t", "c.t"],
      [
        ["a.t", "b.t"],
        ["a.t", "c.t"],
      ],
    ],
  ])("%s", (_n, selected, labels, shared) => {
    expect(selected.map((q) => table_label(q, selected))).toEqual(labels);
    expect(shared_bare_names(selected)).toEqual(shared);
  });
});
