import { describe, expect, it } from "vitest";
import { ApiError } from "@/backend/errors";
import { log_item_lines } from "@/widgets/log_terminal/log_lines";
import { to_generation_record } from "./generation_record";
import {
  detail_failure_text,
  docs_link,
  NOT_SYNCED_TEXT,
  format_uptime,
  generation_resources,
  server_api_type,
  server_title,
  source_summary,
  surface_summary,
  test_link,
  web_address,
  type GenerationRecord,
} from "./server_text";

const rec = (over: Partial<GenerationRecord>): GenerationRecord => ({ generationId: "g1", ...over });

describe("server titles", () => {
  it.each([
    [{ display_name: "  Orders API " }, "Orders API"],
    [{ display_name: "", server_key: "orders_rest" }, "orders (REST)"],
    [{ server_key: "sales_api_GRAPHQL" }, "sales_api (GRAPHQL)"],
    [{ server_key: "_rest" }, "_rest"],
    [{ server_key: "plainkey" }, "plainkey"],
    [{ server_key: "7f1c2b3a-4d5e-6f70-8192-a3b49c1d2e3f" }, "Preview · 9c1d2e3f"],
    [{ server_key: "0B7E9A52-1C3D-4E5F-8A9B-AB9C1D2E3F4A" }, "Preview · 1D2E3F4A"],
    [{}, "(untitled preview)"],
  ])("%j is titled %s", (entry, title) => {
    expect(server_title(entry)).toBe(title);
  });
});

describe("server API types", () => {
  it.each<[string, Record<string, unknown>, string | null]>([
    ["the listed type", { api_type: "grpc", server_key: "api_ae40d6_rest" }, "GRPC"],
    ["the key's type without a listed one", { server_key: "api_ae40d6_soap" }, "SOAP"],
    [
      "a listed type outside the styles falls back to the key",
      { api_type: "<b>x</b>", server_key: "t_graphql" },
      "GRAPHQL",
    ],
    ["a generation id as key names none", { server_key: "0f8fad5b-d9cb-469f-a165-70867728950e" }, null],
    ["nothing to read", {}, null],
  ])("%s", (_, entry, type) => {
    expect(server_api_type(entry)).toBe(type);
  });
});

describe("uptime", () => {
  it.each([
    [59.9, "59s"],
    [0, "0s"],
    [300, "5m"],
    [3600, "1h 0m"],
    [3 * 3600 + 7 * 60, "3h 7m"],
    [90000, "1d 1h"],
    [-1, "—"],
    [Number.NaN, "—"],
    ["12", "—"],
    [null, "—"],
  ])("%s seconds read %s", (s, text) => {
    expect(format_uptime(s)).toBe(text);
  });
});

describe("API surfaces of a generation", () => {
  it("a table with chosen columns of a longer list", () => {
    const r = rec({
      tableSelections: JSON.stringify([
        { table: "orders", columns: [{ name: "id", validation_rules: ["primary_key"] }, { name: "total" }, "note"] },
      ]),
      selectedColumns: JSON.stringify({ orders: ["id"] }),
    });
    expect(generation_resources(r)).toEqual([
      { kind: "table", name: "orders", columns: ["id"], primaryKeys: ["id"], totalColumns: 3 },
    ]);
  });

  it.each([
    [
      "a custom query without a name",
      rec({ customQuery: "select 1" }),
      [{ kind: "query", name: "custom_query", columns: [], sql: "select 1" }],
    ],
    [
      "a named query with its columns",
      rec({ customQuery: "select a", endpointName: " top ", selectedColumns: JSON.stringify(["a", { name: "b" }, 3]) }),
      [{ kind: "query", name: "top", columns: ["a", "b"], sql: "select a" }],
    ],
    ["no selections", rec({ displayName: "Shown" }), [{ kind: "query", name: "Shown", columns: [], sql: null }]],
    [
      "unparsable selections",
      rec({ tableSelections: "[not json" }),
      [{ kind: "query", name: "custom_query", columns: [], sql: null }],
    ],
    [
      "tables of two schemas by schema",
      rec({
        tableSelections: JSON.stringify([
          { table: "customer", schema: "sales", columns: ["id"] },
          { table: "docs", schema: "media", columns: ["id"] },
        ]),
      }),
      [
        { kind: "table", name: "sales.customer", columns: ["id"], primaryKeys: [] },
        { kind: "table", name: "media.docs", columns: ["id"], primaryKeys: [] },
      ],
    ],
    [
      "tables of one schema by name",
      rec({ tableSelections: JSON.stringify([{ table: "film", schema: "sakila", columns: ["id"] }]) }),
      [{ kind: "table", name: "film", columns: ["id"], primaryKeys: [] }],
    ],
    [
      "bare names and dropped items",
      rec({ tableSelections: JSON.stringify(["notes", 5, { name: "x" }]) }),
      [{ kind: "table", name: "notes", columns: [], primaryKeys: [] }],
    ],
  ])("%s", (_n, r, surfaces) => {
    expect(generation_resources(r)).toEqual(surfaces);
  });

  it.each([
    [[{ kind: "table", name: "a", columns: ["x"] }], "1 table", 1],
    [
      [
        { kind: "table", name: "a", columns: ["x", "y"] },
        { kind: "table", name: "b", columns: [] },
        { kind: "query", name: "q", columns: ["z"] },
      ],
      "2 tables + 1 query",
      3,
    ],
    [
      [
        { kind: "query", name: "q", columns: [] },
        { kind: "query", name: "r", columns: [] },
      ],
      "2 queries",
      0,
    ],
  ] as const)("summary %#", (surfaces, label, total) => {
    expect(surface_summary([...surfaces] as never)).toMatchObject({
      count: surfaces.length,
      label,
      totalColumns: total,
    });
  });
});

describe("source, links and start settings of a record", () => {
  it.each([
    [
      { kind: "postgres", host: "db", port: 5432, database: "shop", username: "ada" },
      "postgres · db:5432/shop · user=ada",
    ],
    [{ database: "local.db" }, "pg · local.db"],
    [{}, "pg"],
  ])("source of %j", (cfg, text) => {
    expect(source_summary(rec({ dbKind: "pg", dbConfigSanitized: JSON.stringify(cfg) }))).toBe(text);
  });

  it.each([undefined, "{bad", JSON.stringify({})])("no source from %s without a kind", (cfg) => {
    expect(source_summary(rec({ dbConfigSanitized: cfg }))).toBeNull();
  });

  it.each([
    [rec({ generatorType: "rest", tableSelections: JSON.stringify(["order items"]) }), "/docs/rest/order%20items"],
    [rec({ generatorType: "grpc", tableSelections: JSON.stringify([{ table: "orders" }]) }), "/docs/grpc/orders"],
    [rec({ generatorType: "mcp", endpointName: "ep" }), "/docs/mcp/ep"],
    [rec({ generatorType: "rest", customQuery: "select 1", endpointName: "q" }), null],
    [rec({ generatorType: "odata", tableSelections: JSON.stringify(["t"]) }), null],
    [rec({ generatorType: "rest" }), null],
  ])("docs link %#", (r, link) => {
    expect(docs_link(r)).toBe(link);
  });

  it.each([
    ["graphql", "/graphql-tester"],
    ["grpc", "/grpc-tester"],
    ["rest", null],
    [null, null],
  ])("test link of %s", (type, link) => {
    expect(test_link(type)).toBe(link);
  });

  it.each([
    ["http://127.0.0.1:8001", "http://127.0.0.1:8001"],
    ["https://example.com/x", "https://example.com/x"],
    ["file:///tmp/log", null],
    ["/tmp/server.log", null],
    [null, null],
  ])("web address %s", (url, out) => {
    expect(web_address(url)).toBe(out);
  });

  it("a failed history lookup reads as not yet synced only for internal failures", () => {
    expect(detail_failure_text(new ApiError("internal"))).toBe(NOT_SYNCED_TEXT);
    expect(detail_failure_text(new ApiError("history.not_found"))).toBe("history.not_found");
  });

  it("a backend record in camelCase", () => {
    expect(
      to_generation_record({ generation_id: "g", table_selections: "[]", cloud_s3_key: "k", display_name: null }),
    ).toEqual({
      generationId: "g",
      tableSelections: "[]",
      s3Key: "k",
    });
    expect(to_generation_record({ table_selections: "[]" })).toBeNull();
  });
});

describe("log lines", () => {
  it.each([
    [{ lines: ["a  ", "b\t", 3] }, ["a", "b", "3"]],
    [{ error: { code: "sidecar.exited" } }, ["[error: sidecar.exited]"]],
    [{ other: 1 }, []],
    [null, []],
  ])("%j writes %j", (item, lines) => {
    expect(log_item_lines(item)).toEqual(lines);
  });
});
