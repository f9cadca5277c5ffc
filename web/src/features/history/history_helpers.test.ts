import { describe, expect, it } from "vitest";
import {
  clear_choices,
  format_history_time,
  has_history_filters,
  list_payload,
  map_list_reply,
  map_status_reply,
  map_sync_reply,
  relative_sync_time,
  showing_text,
  summarise_table_selections,
  table_names_of,
  to_history_record,
  toggle_choice,
} from "./history_helpers";

describe("history records", () => {
  it("takes the first non-null source key and the defaults", () => {
    const r = to_history_record({
      generation_id: null,
      generationId: "g-1",
      db_kind: "postgres",
      table_selections: ["orders"],
      created_at: "2026-12-01T10:00:00Z",
    });
    expect(r.generationId).toBe("g-1");
    expect(r.dbKind).toBe("postgres");
    expect(r.tableSelections).toBe('["orders"]');
    expect(r.userSub).toBeNull();
    expect(r.errorCode).toBeNull();
    expect(to_history_record(null).tableSelections).toBe("");
  });

  it("maps list, sync and status replies", () => {
    const list = map_list_reply({ items: [{ generation_id: "a" }], total: 250 });
    expect(list.items.map((i) => i.generationId)).toEqual(["a"]);
    expect(list.total).toBe(250);
    expect(list.nextCursor).toBeNull();
    expect(map_list_reply({}).items).toEqual([]);
    expect(map_sync_reply({ synced: false, synced_count: 0, last_sync_at: "" })).toEqual({
      ok: false,
      synced: 0,
      last_sync_at: "",
    });
    expect(map_sync_reply({ ok: true })).toEqual({ ok: true, synced: 0, last_sync_at: "" });
    expect(map_status_reply({})).toEqual({
      signed_in: false,
      user_email: null,
      user_sub: null,
      online: true,
      last_sync_at: null,
    });
    expect(
      map_status_reply({ is_cloud_signed_in: true, cloud_user: { email: "a@b", sub: "s" }, online: false }),
    ).toMatchObject({
      signed_in: true,
      user_email: "a@b",
      online: false,
    });
  });
});

describe("the list payload and filters", () => {
  it.each([
    [
      { page: 1, limit: 100 },
      { page: 1, limit: 100 },
    ],
    [
      { page: 1, limit: 100, type: ["grpc", "rest"], q: "", dbKind: [] },
      { page: 1, limit: 100, generator_types: ["grpc", "rest"] },
    ],
    [
      { q: "ord", dbKind: ["postgres"], status: ["error"], source: ["local"], after: "a", before: "b", page: 0 },
      { q: "ord", db_kinds: ["postgres"], statuses: ["error"], sources: ["local"], after: "a", before: "b" },
    ],
  ])("%j sends %j", (query, payload) => {
    expect(list_payload(query)).toEqual(payload);
  });

  it("clears choices but keeps limit and bounds; a search alone is a filter", () => {
    const q = { q: "x", type: ["rest"], limit: 100, after: "a", before: "b", page: 3 };
    expect(clear_choices(q)).toEqual({
      q: "",
      type: [],
      dbKind: [],
      status: [],
      source: [],
      limit: 100,
      after: "a",
      before: "b",
      page: 1,
    });
    expect(has_history_filters({ q: "x" })).toBe(true);
    expect(has_history_filters({ page: 1, limit: 100 })).toBe(false);
    expect(toggle_choice(["grpc"], "rest")).toEqual(["grpc", "rest"]);
    expect(toggle_choice(["grpc", "rest"], "grpc")).toEqual(["rest"]);
  });
});

describe("texts of the rows", () => {
  it.each([
    ['["orders"]', "1 table"],
    ['[{"table":"orders","columns":["a","b"]}]', "orders · 2 cols"],
    ['[{"name":"n"}]', "n"],
    ['["a","b","c"]', "3 tables"],
    ["[]", "—"],
    ["{}", "—"],
    ["not json", "—"],
    ["", "—"],
  ])("summarises %s as %s", (text, summary) => {
    expect(summarise_table_selections(text)).toBe(summary);
  });

  it.each([
    ['["orders",{"table":"users"}]', ["orders", "users"]],
    ['[{"name":"x"},{}]', []],
    ["nope", []],
    ["", []],
  ])("names the tables of %s", (text, names) => {
    expect(table_names_of(text)).toEqual(names);
  });

  it("shows relative sync times, and none when nothing synced", () => {
    const now = Date.parse("2026-12-19T12:00:00Z");
    const ago = (s: number) => new Date(now - s * 1000).toISOString();
    expect(relative_sync_time(ago(90 * 60), now)).toBe("2h ago");
    expect(relative_sync_time(ago(20), now)).toBe("just now");
    expect(relative_sync_time(ago(30), now)).toBe("1 min ago");
    expect(relative_sync_time(ago(12 * 60), now)).toBe("12 min ago");
    expect(relative_sync_time(null, now)).toBeNull();
    expect(relative_sync_time("garbage", now)).toBeNull();
  });

  it("formats times, keeping an unreadable one as text", () => {
    expect(format_history_time("2026-13-45T10:11:12Z")).toBe("2026-13-45 10:11");
    expect(format_history_time(undefined)).toBe("");
    expect(format_history_time("2026-12-01T10:00:00Z")).toMatch(/2026/);
  });

  it("counts what is shown", () => {
    expect(showing_text(100, 250)).toBe("Showing 100 of 250 generations");
    expect(showing_text(1, 1)).toBe("Showing 1 generation");
    expect(showing_text(3, null)).toBe("Showing 3 generations");
  });
});
