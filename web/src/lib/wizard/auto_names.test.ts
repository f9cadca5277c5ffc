import { describe, expect, it } from "vitest";
import { auto_bundle_name, auto_draft_name, is_auto_named } from "./auto_names";

describe("auto_bundle_name", () => {
  it.each([
    [["orders", "customers"], null, "api_629a41"],
    [["customers", "orders"], null, "api_629a41"],
    [["orders", "customers"], "rest", "api_629a41_rest"],
    [["customers", "orders"], "grpc", "api_629a41_grpc"],
  ])("%j %s", async (names, type, want) => expect(await auto_bundle_name(names, type)).toBe(want));

  it("sorts by code unit, not locale", async () => {
    expect(await auto_bundle_name(["b", "B"])).toBe(await auto_bundle_name(["B", "b"]));
  });
});

describe("auto_draft_name", () => {
  const q = "select 1";
  it.each<[string, string | null, string[], string | null, string, string, string]>([
    ["no engine", null, ["public.orders"], "rest", "tables", "", "Untitled draft"],
    ["engine only", "postgres", [], null, "tables", "", "postgres"],
    ["custom query", "postgres", ["public.orders"], "rest", "query", q, "postgres · custom query"],
    ["blank query falls back to tables", "postgres", ["public.orders"], null, "query", "  ", "postgres · orders"],
    [
      "two tables",
      "postgres",
      ["public.orders", "public.customers"],
      null,
      "tables",
      "",
      "postgres · orders, customers",
    ],
    [
      "with API type",
      "postgres",
      ["public.orders", "public.customers"],
      "rest",
      "tables",
      "",
      "postgres · orders, customers (REST)",
    ],
    ["four tables", "postgres", ["s.a", "s.b", "s.c", "s.d"], "rest", "tables", "", "postgres · a, b +2"],
    ["sql server", "sqlserver", ["dbo.orders"], null, "tables", "", "sqlserver · orders"],
  ])("%s", (_n, engine, tables, api, mode, query, want) =>
    expect(auto_draft_name(engine, tables, api, mode, query)).toBe(want),
  );
});

describe("is_auto_named", () => {
  it.each([
    ["", true],
    ["Untitled draft – 1/2/2026", true],
    ["postgres", true],
    ["mssql · x", true],
    ["postgres · orders, customers (REST)", true],
    ["Sales API", false],
    ["postgresql", false],
    ["postgres orders", false],
  ])("%j", (name, want) => expect(is_auto_named(name)).toBe(want));
});
