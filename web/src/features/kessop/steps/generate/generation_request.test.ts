import { describe, expect, it } from "vitest";
import { generate_args } from "@/backend/client";
import { default_abac_policy, default_mcp_config } from "../security/policy_model";
import {
  type RequestInputs,
  build_generation_request,
  generation_problems,
  preview_column_names,
} from "./generation_request";

const inputs = (over: Partial<RequestInputs> = {}): RequestInputs => ({
  apiType: "rest",
  tableMode: "tables",
  customQuery: "",
  selectedTables: [],
  selectedColumnsByTable: {},
  bundleName: "",
  mcpConfig: default_mcp_config(),
  abacPolicy: default_abac_policy(),
  availableTables: [],
  ...over,
});

describe("build_generation_request", () => {
  const cases: { name: string; in: Partial<RequestInputs>; columns?: string[]; sent: Record<string, unknown> }[] = [
    {
      name: "one table with columns and a mapping",
      in: {
        selectedTables: ["public.orders"],
        selectedColumnsByTable: { "public.orders": ["id", "total"] },
        fieldMapping: { orders: { endpoint_name: "sales" } },
      },
      sent: {
        apiType: "rest",
        tableName: "orders",
        selectedColumns: ["id", "total"],
        schema: "public",
        fieldMappingByTable: { orders: { endpoint_name: "sales" } },
      },
    },
    {
      name: "two tables with schemas, all columns",
      in: { selectedTables: ["sales.orders", "crm.customers"], bundleName: "api_629a41" },
      sent: {
        apiType: "rest",
        tableNames: ["orders", "customers"],
        bundleName: "api_629a41",
        schemas: ["sales", "crm"],
      },
    },
    {
      name: "a bare name among several gives null; same bare name shares one key, later wins",
      in: {
        apiType: "graphql",
        selectedTables: ["orders", "b.orders"],
        bundleName: "b1",
        selectedColumnsByTable: { orders: ["id"], "b.orders": ["x"] },
      },
      sent: {
        apiType: "graphql",
        tableNames: ["orders", "orders"],
        bundleName: "b1",
        selectedColumnsByTable: { orders: ["x"] },
        schemas: [null, "b"],
      },
    },
    {
      name: "custom query sends its preview columns, never the policy",
      in: { tableMode: "query", customQuery: " select 1 ", abacPolicy: { ...default_abac_policy(), enabled: true } },
      columns: ["one"],
      sent: { apiType: "rest", selectedColumns: ["one"], customQuery: " select 1 ", endpointName: "custom_query" },
    },
    {
      name: "no table selected: the bundle name as table name",
      in: { bundleName: "orders_bundle" },
      sent: { apiType: "rest", tableName: "orders_bundle" },
    },
    {
      name: "mapping is REST only",
      in: { apiType: "grpc", selectedTables: ["orders"], fieldMapping: { orders: { endpoint_name: "x" } } },
      sent: { apiType: "grpc", tableName: "orders" },
    },
  ];
  it.each(cases)("$name", ({ in: over, columns, sent }) => {
    expect(generate_args(build_generation_request(inputs(over), columns))).toEqual(sent);
  });

  it("an enabled policy goes out with the masks inside it", () => {
    const request = build_generation_request(
      inputs({
        selectedTables: ["public.orders"],
        abacPolicy: { enabled: true, attributeSchema: [], rules: [] },
        mcpConfig: {
          ...default_mcp_config(),
          perTable: [
            {
              table: "orders",
              mutationPolicy: "read_only",
              maskedColumns: ["email"],
              omittedColumns: [],
              toolRoleGrants: {},
            },
          ],
        },
      }),
    );
    expect(request.abac_policy).toEqual({ attribute_schema: [], rules: [], masks_by_table: { orders: ["email"] } });
    expect(request.masked_columns_by_table).toBeUndefined();
  });
});

describe("preview_column_names", () => {
  it.each([
    [{ columns: ["a", { name: "b" }, { other: 1 }, 3] }, ["a", "b"]],
    [{ columns: "a" }, []],
    [null, []],
  ])("%j gives %j", (reply, names) => {
    expect(preview_column_names(reply)).toEqual(names);
  });
});

describe("generation_problems", () => {
  const two = { selectedTables: ["sales.orders", "crm.customers"] };
  const cases: { name: string; in: Partial<RequestInputs>; count: number }[] = [
    { name: "auto bundle name passes", in: { ...two, bundleName: "api_629a41" }, count: 0 },
    { name: "blank bundle name", in: { ...two, bundleName: "  " }, count: 1 },
    { name: "bundle name that walks out of its folder", in: { ...two, bundleName: "../x" }, count: 1 },
    { name: "one table needs no bundle name", in: { selectedTables: ["orders"] }, count: 0 },
    {
      name: "endpoint name with a slash",
      in: { selectedTables: ["orders"], fieldMapping: { orders: { endpoint_name: "a/b" } } },
      count: 1,
    },
    {
      name: "two tables at one path",
      in: { ...two, bundleName: "b", fieldMapping: { orders: { endpoint_name: "Customers" } } },
      count: 1,
    },
    {
      name: "an unconditioned rule stops generation",
      in: {
        selectedTables: ["orders"],
        abacPolicy: {
          enabled: true,
          attributeSchema: [],
          rules: [{ id: "r", effect: "allow", action: ["read"], resource: { table: [] }, conditions: [] }],
        },
      },
      count: 1,
    },
    { name: "query mode checks no names", in: { tableMode: "query", ...two, bundleName: "" }, count: 0 },
    {
      name: "two tables sharing a bare name: one reason, not a path clash too",
      in: { apiType: "rest", selectedTables: ["pr.p", "pe.p"], bundleName: "b" },
      count: 1,
    },
  ];
  it.each(cases)("$name", ({ in: over, count }) => {
    expect(generation_problems(inputs(over))).toHaveLength(count);
  });
});

describe("the reasons name the tables as the window does", () => {
  it.each<[string, Partial<RequestInputs>, string[]]>([
    [
      "a shared bare name",
      { apiType: "graphql", selectedTables: ["pr.p", "pe.p"], bundleName: "b" },
      ["Tables pr.p and pe.p share the name p: a bundle can serve only one of them."],
    ],
    [
      "a path clash across schemas",
      {
        selectedTables: ["sales.orders", "crm.customers"],
        bundleName: "b",
        fieldMapping: { orders: { endpoint_name: "customers" } },
      },
      ["Tables sales.orders and crm.customers would both be served at /customers."],
    ],
    [
      "a path clash in one schema",
      {
        selectedTables: ["s.orders", "s.customers"],
        bundleName: "b",
        fieldMapping: { orders: { endpoint_name: "customers" } },
      },
      ["Tables orders and customers would both be served at /customers."],
    ],
  ])("%s", (_n, over, want) => expect(generation_problems(inputs(over))).toEqual(want));
});
