import { describe, expect, it } from "vitest";
import { generate_args } from "@/backend/client";
import { default_wizard_state, empty_field_mapping, type WizardState } from "@/lib/wizard/wizard_state";
import { step_table } from "../../step_table";
import { default_abac_policy, default_mcp_config } from "../security/policy_model";
import { compose_generation } from "./generation_request";
import { preview_column_names } from "./useGenerateBundle";

/** A REST state in table mode; `endpoints` gives tables (by qualified name) a custom endpoint name. */
const state = (over: Partial<WizardState> = {}, endpoints: Record<string, string> = {}): WizardState => ({
  ...default_wizard_state(),
  selectedApiType: "rest",
  ...over,
  fieldMappingByTable: {
    ...over.fieldMappingByTable,
    ...Object.fromEntries(
      Object.entries(endpoints).map(([t, e]) => [t, { ...empty_field_mapping(), endpointName: e }]),
    ),
  },
});
const composed = (s: WizardState) => compose_generation(step_table, s, []);
const problems = (s: WizardState) => composed(s).problems;

describe("the request the steps make", () => {
  const cases: { name: string; in: WizardState; sent: Record<string, unknown> }[] = [
    {
      name: "one table with columns and a mapping",
      in: state(
        { selectedTables: ["public.orders"], selectedColumnsByTable: { "public.orders": ["id", "total"] } },
        { "public.orders": "sales" },
      ),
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
      in: state({ selectedTables: ["sales.orders", "crm.customers"], bundleName: "api_629a41" }),
      sent: {
        apiType: "rest",
        tableNames: ["orders", "customers"],
        bundleName: "api_629a41",
        schemas: ["sales", "crm"],
      },
    },
    {
      name: "a bare name among several gives null; same bare name shares one key, later wins",
      in: state({
        selectedApiType: "graphql",
        selectedTables: ["orders", "b.orders"],
        bundleName: "b1",
        selectedColumnsByTable: { orders: ["id"], "b.orders": ["x"] },
      }),
      sent: {
        apiType: "graphql",
        tableNames: ["orders", "orders"],
        bundleName: "b1",
        selectedColumnsByTable: { orders: ["x"] },
        schemas: [null, "b"],
      },
    },
    {
      name: "custom query, never the policy or the mapping (its columns come from its preview)",
      in: state(
        {
          tableMode: "query",
          customQuery: " select 1 ",
          selectedTables: ["orders"],
          abacPolicy: { ...default_abac_policy(), enabled: true },
        },
        { orders: "x" },
      ),
      sent: { apiType: "rest", selectedColumns: [], customQuery: " select 1 ", endpointName: "custom_query" },
    },
    {
      name: "no table selected: the bundle name as table name",
      in: state({ bundleName: "orders_bundle" }),
      sent: { apiType: "rest", tableName: "orders_bundle" },
    },
    {
      name: "mapping is REST only",
      in: state({ selectedApiType: "grpc", selectedTables: ["orders"] }, { orders: "x" }),
      sent: { apiType: "grpc", tableName: "orders" },
    },
  ];
  it.each(cases)("$name", ({ in: s, sent }) => {
    expect(generate_args(composed(s).request)).toEqual(sent);
  });

  it("an enabled policy goes out with the masks inside it", () => {
    const { request } = composed(
      state({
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

describe("what the steps find must be fixed first", () => {
  const two = { selectedTables: ["sales.orders", "crm.customers"] };
  const cases: { name: string; in: WizardState; count: number }[] = [
    { name: "auto bundle name passes", in: state({ ...two, bundleName: "api_629a41" }), count: 0 },
    { name: "blank bundle name", in: state({ ...two, bundleName: "  " }), count: 1 },
    { name: "bundle name that walks out of its folder", in: state({ ...two, bundleName: "../x" }), count: 1 },
    { name: "one table needs no bundle name", in: state({ selectedTables: ["orders"] }), count: 0 },
    { name: "endpoint name with a slash", in: state({ selectedTables: ["orders"] }, { orders: "a/b" }), count: 1 },
    {
      name: "two tables at one path",
      in: state({ ...two, bundleName: "b" }, { "sales.orders": "Customers" }),
      count: 1,
    },
    {
      name: "a style without the field mapping checks no endpoint names",
      in: state({ selectedApiType: "soap", selectedTables: ["orders"] }, { orders: "a/b" }),
      count: 0,
    },
    {
      name: "an unconditioned rule stops generation",
      in: state({
        selectedTables: ["orders"],
        abacPolicy: {
          enabled: true,
          attributeSchema: [],
          rules: [{ id: "r", effect: "allow", action: ["read"], resource: { table: [] }, conditions: [] }],
        },
      }),
      count: 1,
    },
    { name: "query mode checks no names", in: state({ tableMode: "query", ...two, bundleName: "" }), count: 0 },
    {
      name: "two tables sharing a bare name: one reason, not a path clash too",
      in: state({ selectedTables: ["pr.p", "pe.p"], bundleName: "b" }),
      count: 1,
    },
  ];
  it.each(cases)("$name", ({ in: s, count }) => {
    expect(problems(s)).toHaveLength(count);
  });

  it("in the steps' order: the tables, their mapping, then the policy", () => {
    const s = state(
      {
        selectedTables: ["s.orders", "s.customers"],
        bundleName: "",
        mcpConfig: { ...default_mcp_config(), dbRole: "1bad" },
        selectedApiType: "mcp",
      },
      { "s.orders": "a/b" },
    );
    expect(problems(s).map((p) => p.split(" ")[0])).toEqual(["Enter", "Database"]);
    expect(problems({ ...s, selectedApiType: "rest" }).map((p) => p.split(" ")[0])).toEqual(["Enter", "Endpoint"]);
  });
});

describe("the reasons name the tables as the window does", () => {
  it.each<[string, WizardState, string[]]>([
    [
      "a shared bare name",
      state({ selectedApiType: "graphql", selectedTables: ["pr.p", "pe.p"], bundleName: "b" }),
      ["Tables pr.p and pe.p share the name p: a bundle can serve only one of them."],
    ],
    [
      "a path clash across schemas",
      state({ selectedTables: ["sales.orders", "crm.customers"], bundleName: "b" }, { "sales.orders": "customers" }),
      ["Tables sales.orders and crm.customers would both be served at /customers."],
    ],
    [
      "a path clash in one schema",
      state({ selectedTables: ["s.orders", "s.customers"], bundleName: "b" }, { "s.orders": "customers" }),
      ["Tables orders and customers would both be served at /customers."],
    ],
  ])("%s", (_n, s, want) => expect(problems(s)).toEqual(want));
});
