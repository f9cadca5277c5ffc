import "fake-indexeddb/auto";
import { afterEach, describe, expect, it } from "vitest";
import {
  add_case,
  add_recent_call,
  export_cases,
  import_cases,
  list_cases,
  list_recent_calls,
  reset_case_store_for_tests,
  type SavedCase,
} from "./case_store";

afterEach(() => reset_case_store_for_tests());

const a_case = (name: string, created_at: number): Omit<SavedCase, "id"> => ({
  schema_version: 1,
  name,
  target_url: "127.0.0.1:50051",
  tls_enabled: false,
  method: "shop.Orders/List",
  request_json: { limit: 1 },
  metadata: [],
  deadline_ms: 5000,
  created_at,
  updated_at: created_at,
});

describe("recent calls", () => {
  it("keeps the newest 50, also when adds cross", async () => {
    const call = (i: number) => ({
      schema_version: 1 as const,
      target_url: "t",
      method: "m",
      request_json: {},
      outcome_status: "OK",
      duration_ms: 1,
      invoked_at: 1000 + i,
    });
    for (let i = 0; i < 50; i++) await add_recent_call(call(i));
    await Promise.all([add_recent_call(call(50)), add_recent_call(call(51))]);
    const calls = await list_recent_calls();
    expect(calls).toHaveLength(50);
    expect(calls[0]!.invoked_at).toBe(1051);
    expect(calls.at(-1)!.invoked_at).toBe(1002);
  });
});

describe("saved cases", () => {
  it("lists newest first and round-trips through export and import", async () => {
    await add_case(a_case("old", 1));
    await add_case(a_case("new", 2));
    expect((await list_cases()).map((c) => c.name)).toEqual(["new", "old"]);
    const text = await export_cases(99);
    const file = JSON.parse(text);
    expect(file.export_version).toBe(1);
    expect(file.cases[0]).not.toHaveProperty("id");
    expect(await import_cases(text, 500)).toBe(2);
    const all = await list_cases();
    expect(all).toHaveLength(4);
    expect(all.filter((c) => c.created_at === 500)).toHaveLength(2);
  });

  it.each([
    ['{"export_version":2,"cases":[]}', "unknown export version: 2"],
    ['{"export_version":1}', "export missing cases array"],
  ])("refuses %s", async (text, message) => {
    await expect(import_cases(text)).rejects.toThrow(message);
  });

  it("skips other schema versions and adds all or none", async () => {
    const id = await add_case(a_case("taken", 1));
    const skip = JSON.stringify({
      export_version: 1,
      cases: [{ ...a_case("v0", 1), schema_version: 0 }, a_case("ok", 1)],
    });
    expect(await import_cases(skip)).toBe(1);
    const clash = JSON.stringify({ export_version: 1, cases: [a_case("first", 1), { ...a_case("clash", 1), id }] });
    await expect(import_cases(clash)).rejects.toThrow(/"clash" could not be added, so none were imported/);
    expect((await list_cases()).map((c) => c.name).sort()).toEqual(["ok", "taken"]);
  });
});
