import { describe, expect, it } from "vitest";
import type { DraftRecord } from "@/lib/drafts/useDrafts";
import {
  days_until_purge,
  deleted_drafts,
  draft_engines,
  draft_server_key,
  draft_summary,
  draft_view,
  export_file_name,
  export_text,
  index_target,
  relative_age,
  shown_drafts,
  step_percent,
} from "./draft_helpers";
import { read_preference } from "./launch_preference";

const NOW = 1_800_000_000_000;
const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe("relative age", () => {
  it.each([
    [59 * SEC, "just now"],
    [60 * SEC, "1m ago"],
    [59 * MIN + 59 * SEC, "59m ago"],
    [61 * MIN, "1h ago"],
    [23 * HOUR + 59 * MIN, "23h ago"],
    [25 * HOUR, "1d ago"],
    [40 * DAY, "40d ago"],
    [-5 * MIN, "just now"],
  ])("%d ms ago reads %s", (ago, text) => {
    expect(relative_age(NOW - ago, NOW)).toBe(text);
  });
});

describe("days until purge", () => {
  it.each([
    [0, 30],
    [29 * DAY + HOUR, 1],
    [30 * DAY - 1, 1],
    [30 * DAY, 0],
    [45 * DAY, 0],
  ])("deleted %d ms ago leaves %d days", (ago, days) => {
    expect(days_until_purge(NOW - ago, NOW)).toBe(days);
  });
});

describe("draft server key", () => {
  it.each<[string, Record<string, unknown> | null, string | null]>([
    ["one qualified table", { selectedApiType: "rest", selectedTables: ["shop.orders"] }, "orders_rest"],
    ["one table under a dotted schema", { selectedApiType: "grpc", selectedTables: ["a.b.c"] }, "b.c_grpc"],
    [
      "several tables with a bundle",
      {
        selectedApiType: "graphql",
        selectedTables: ["a", "b"],
        bundleName: "api_1f2e3d",
      },
      "api_1f2e3d_graphql",
    ],
    ["several tables, no bundle name", { selectedApiType: "rest", selectedTables: ["a", "b"], bundleName: "" }, null],
    ["no API type", { selectedTables: ["orders"] }, null],
    ["no tables", { selectedApiType: "rest", selectedTables: [], bundleName: "x" }, null],
    ["no state at all", null, null],
  ])("%s", (_, state, key) => {
    expect(draft_server_key(state)).toBe(key);
  });
});

describe("card text", () => {
  it.each<[Record<string, unknown>, string]>([
    [
      {
        selectedDb: "postgres",
        dbConfig: { host: "db", database: "shop" },
        selectedTables: ["s.a"],
        selectedApiType: "rest",
      },
      "postgres · db/shop · 1 table · REST",
    ],
    [
      {
        selectedDb: "mysql",
        dbConfig: { host: "db" },
        selectedTables: ["a", "b"],
      },
      "mysql · db · 2 tables",
    ],
    [{ dbConfig: { database: "shop" } }, "0 tables"],
  ])("summarises %j", (state, text) => {
    expect(draft_summary(draft_view(state))).toBe(text);
  });

  it("reads odd stored values as absent", () => {
    const v = draft_view({
      selectedDb: 3,
      dbConfig: "x",
      selectedTables: "orders",
      generated: "true",
    });
    expect(v).toMatchObject({
      selectedDb: null,
      host: "",
      selectedTables: [],
      generated: false,
    });
  });

  it.each([
    [0, 11],
    [8, 100],
    [undefined, 11],
  ])("step %s fills %d per cent", (step, pct) => {
    expect(step_percent(step)).toBe(pct);
  });
});

describe("export", () => {
  it.each([
    ["Sales (Q1)", "Sales__Q1_.json"],
    ["", "draft.json"],
    [null, "draft.json"],
    ["a.b_c-d", "a.b_c-d.json"],
    ["postgres · orders", "postgres___orders.json"],
    ["../etc/passwd", ".._etc_passwd.json"],
  ])("names %j as %s", (name, file) => {
    expect(export_file_name(name)).toBe(file);
  });

  it("writes the members in order with two-space indentation and no password", () => {
    const text = export_text({
      draft_id: "d1",
      name: "n",
      revision: 3,
      owner_sub: "local-only",
      last_step: 2,
      updated_at: 2,
      created_at: 1,
      state: { dbConfig: { host: "h" } },
    });
    expect(Object.keys(JSON.parse(text))).toEqual([
      "$schema",
      "draft_id",
      "name",
      "created_at",
      "updated_at",
      "last_step",
      "state",
    ]);
    expect(text).toContain('\n  "$schema": "corvane-draft-v1"');
  });
});

const draft = (id: string, over: Partial<DraftRecord> = {}): DraftRecord => ({
  draft_id: id,
  revision: 1,
  ...over,
});

describe("drafts list", () => {
  const live = [
    draft("a", {
      name: "beta",
      created_at: 3,
      updated_at: 10,
      state: { selectedDb: "postgres", selectedTables: ["shop.orders"] },
    }),
    draft("b", {
      name: "Alpha",
      created_at: 2,
      updated_at: 30,
      state: { selectedDb: "mysql", customQuery: "select * from ORDERS" },
    }),
    draft("c", {
      created_at: 1,
      updated_at: 20,
      state: { selectedDb: "postgres" },
    }),
  ];
  const ids = (list: DraftRecord[]) => list.map((d) => d.draft_id);

  it.each<[string, { search?: string; db?: string; sort?: "updated" | "name" | "created" }, string[]]>([
    ["newest update first", {}, ["b", "c", "a"]],
    ["by creation", { sort: "created" }, ["a", "b", "c"]],
    ["by name, a missing name first", { sort: "name" }, ["c", "b", "a"]],
    ["one engine", { db: "postgres" }, ["c", "a"]],
    ["tables and queries match in any case", { search: "Orders" }, ["b", "a"]],
    ["the name matches", { search: "alp" }, ["b"]],
    ["an untrimmed search", { search: " beta" }, []],
    ["search and filter together", { search: "orders", db: "mysql" }, ["b"]],
  ])("%s", (_, q, expected) => {
    expect(ids(shown_drafts(live, { search: "", db: "", sort: "updated", ...q }))).toEqual(expected);
  });

  it("lists each engine once, ascending", () => {
    expect(draft_engines([...live, draft("d")])).toEqual(["mysql", "postgres"]);
  });

  it("puts the newest deletion first and leaves live drafts out", () => {
    const all = [draft("x", { deleted_at: 5 }), draft("y"), draft("z", { deleted_at: 9 })];
    expect(ids(deleted_drafts(all))).toEqual(["z", "x"]);
  });
});

describe("index redirect", () => {
  const list = [
    draft("old", { updated_at: 1 }),
    draft("new 1", { updated_at: 5 }),
    draft("new 2", { updated_at: 5 }),
    draft("gone", { updated_at: 9, deleted_at: 10 }),
  ];
  it.each<[string, DraftRecord[], string, string]>([
    ["no drafts opens the wizard", [], "ide", "/kessop"],
    ["only deleted drafts open the wizard", [draft("g", { deleted_at: 1 })], "ide", "/kessop"],
    ["resume opens the newest live draft, the earlier on a tie", list, "ide", "/kessop?draftId=new%201"],
    ["otherwise the list", list, "dashboard", "/drafts"],
  ])("%s", (_, drafts, pref, target) => {
    expect(index_target(drafts, pref)).toBe(target);
  });

  it.each([
    ["ide", "ide"],
    ["IDE", "dashboard"],
    ["dashboard", "dashboard"],
    [null, "dashboard"],
  ])("stored %j reads as %s", (raw, pref) => {
    expect(read_preference(raw)).toBe(pref);
  });
});
