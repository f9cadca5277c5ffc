import { describe, expect, it } from "vitest";
import { empty_field_mapping, selection_names, type TableFieldMapping } from "@/lib/wizard/wizard_state";
import {
  add_all,
  apply_field_mapping_to_openapi,
  field_mapping_for_generation,
  refused_drop_text,
  route_segment,
  sync_field_mapping,
  type FieldMappingByTable,
} from "./field_mapping";

const rec = (patch: Partial<TableFieldMapping>): TableFieldMapping => ({ ...empty_field_mapping(), ...patch });

describe("route_segment", () => {
  it.each([
    ["Orders", "orders"],
    ["My Orders-v2.x", "my_orders_v2_x"],
    ["a__b", "a_b"],
    ["a - b", "a_b"],
  ])("%s", (text, want) => expect(route_segment(text)).toBe(want));
});

describe("sync_field_mapping", () => {
  it("keeps the object when the keys stand", () => {
    const m = { "s.a": rec({ endpointName: "x" }) };
    expect(sync_field_mapping(["s.a"], m)).toBe(m);
  });
  it("drops deselected tables and adds empty records", () => {
    const a = rec({ endpointName: "x" });
    expect(sync_field_mapping(["s.b", "s.a"], { "s.a": a, "s.c": rec({}) })).toEqual({
      "s.b": empty_field_mapping(),
      "s.a": a,
    });
  });
});

describe("field_mapping_for_generation", () => {
  it.each<[string, string[], FieldMappingByTable, unknown]>([
    ["all empty", ["s.a"], { "s.a": rec({ endpointName: "  " }) }, undefined],
    [
      "endpoint trimmed, not normalised",
      ["s.a"],
      { "s.a": rec({ endpointName: " My Orders " }) },
      { a: { endpoint_name: "My Orders" } },
    ],
    [
      "filters and sort",
      ["s.a"],
      { "s.a": rec({ filterable: ["x"], sortable: ["y"] }) },
      { a: { filterable_columns: ["x"], mandatory_filters: [], sortable_columns: ["y"], default_sort: null } },
    ],
    [
      "renames and types",
      ["s.a"],
      { "s.a": rec({ renames: { x: "X" }, typeOverrides: { y: "integer" } }) },
      { a: { column_renames: { x: "X" }, type_overrides: { y: "integer" } } },
    ],
    [
      "same bare name: the later non-empty record wins",
      ["s1.a", "s2.a", "s3.a"],
      { "s1.a": rec({ endpointName: "one" }), "s2.a": rec({ endpointName: "two" }), "s3.a": rec({}) },
      { a: { endpoint_name: "two" } },
    ],
    ["a missing record is empty", ["s.a"], {}, undefined],
  ])("%s", (_n, tables, byTable, want) =>
    expect(field_mapping_for_generation(selection_names(tables, "b").tables, byTable)).toEqual(want),
  );
});

const listOp = (params: unknown[] = []) => ({ get: { parameters: params, responses: {} } });
const ordersDoc = () => ({
  openapi: "3.0.3",
  info: { title: "t" },
  paths: {
    "/api/orders": {
      ...listOp([
        { name: "limit", in: "query" },
        { name: "x-tenant", in: "header" },
      ]),
      post: { summary: "c" },
    },
    "/api/orders/{id}": {
      get: {
        responses: { 200: { content: { "application/json": { schema: { $ref: "#/components/schemas/Orders" } } } } },
      },
    },
    "/health": { get: {} },
  },
  components: {
    schemas: {
      Orders: {
        type: "object",
        properties: { id: { type: "integer" }, status: { type: "string" } },
        required: ["status"],
      },
    },
  },
});

describe("apply_field_mapping_to_openapi", () => {
  it("returns the document itself for an empty mapping", () => {
    const doc = ordersDoc();
    expect(apply_field_mapping_to_openapi(doc, {})).toBe(doc);
  });

  it("renames routes, replaces list parameters and field names, and leaves the input alone", () => {
    const doc = ordersDoc();
    const before = JSON.stringify(doc);
    const out = apply_field_mapping_to_openapi(doc, {
      "shop.orders": rec({
        endpointName: " Sales Orders ",
        filterable: ["status"],
        mandatoryFilters: ["status"],
        sortable: ["id"],
        defaultSort: { column: "id", order: "desc" },
        renames: { status: "state" },
        typeOverrides: { id: "float" },
      }),
    });
    expect(JSON.stringify(doc)).toBe(before);
    const paths = out.paths as Record<string, Record<string, { parameters?: { name: string }[] }>>;
    expect(Object.keys(paths).sort()).toEqual(["/api/sales_orders", "/api/sales_orders/{id}", "/health"]);
    expect(paths["/api/sales_orders"]!.post).toEqual({ summary: "c" });
    expect(paths["/api/sales_orders"]!.get!.parameters!.map((p) => p.name)).toEqual([
      "x-tenant",
      "page",
      "per_page",
      "state",
      "sort",
      "order",
    ]);
    const params = paths["/api/sales_orders"]!.get!.parameters as unknown as Record<string, unknown>[];
    expect(params[3]).toMatchObject({
      required: true,
      description: "Mandatory filter: state",
      schema: { type: "string" },
    });
    expect(params[5]).toMatchObject({ schema: { enum: ["asc", "desc"], default: "desc" } });
    const schema = (
      out.components as { schemas: Record<string, { properties: Record<string, unknown>; required: string[] }> }
    ).schemas.Orders!;
    expect(schema.properties).toEqual({ id: { type: "number" }, state: { type: "string" } });
    expect(schema.required).toEqual(["state"]);
  });

  it("adds page and per_page to a list without filters, once", () => {
    const out = apply_field_mapping_to_openapi(
      { paths: { "/api/Orders/": listOp([{ name: "page", in: "query" }]) } },
      { "s.orders": rec({}) },
    );
    const paths = out.paths as Record<string, { get: { parameters: { name: string }[] } }>;
    expect(paths["/api/orders"]!.get.parameters.map((p) => p.name)).toEqual(["page", "per_page"]);
  });

  it("with one table and one collection, a path of another name still takes the mapping", () => {
    const out = apply_field_mapping_to_openapi(
      { paths: { "/api/things": listOp(), "/api/things/{key}": { get: {} } } },
      { "s.orders": rec({ endpointName: "orders" }) },
    );
    expect(Object.keys(out.paths as object)).toEqual(["/api/orders", "/api/orders/{key}"]);
  });

  it("with two tables, a rename changes only the renamed table's schema", () => {
    const doc = {
      paths: {
        "/api/orders/{id}": { get: { responses: { 200: { schema: { $ref: "#/components/schemas/OrderRow" } } } } },
        "/api/customers": {
          get: { responses: { 200: { schema: { items: { $ref: "#/components/schemas/Customers" } } } } },
        },
      },
      components: {
        schemas: {
          OrderRow: { type: "object", properties: { status: { type: "string" } } },
          Customers: { type: "object", properties: { status: { type: "string" } } },
        },
      },
    };
    const out = apply_field_mapping_to_openapi(doc, {
      "s.orders": rec({ renames: { status: "state" } }),
      "s.customers": rec({}),
    });
    const schemas = (out.components as { schemas: Record<string, { properties: object }> }).schemas;
    expect(Object.keys(schemas.OrderRow!.properties)).toEqual(["state"]);
    expect(Object.keys(schemas.Customers!.properties)).toEqual(["status"]);
  });
});

describe("what a zone says of the columns it refuses", () => {
  const id = { name: "id", type: "integer", orderable: true, comparable: true };
  const doc = { name: "doc", type: "xml", orderable: false, comparable: false };
  const tags = { name: "tags", type: "json", orderable: false, comparable: true };
  const bare = { name: "note" };
  it.each<[string, "filterable" | "sortable", object[], string[], string | null]>([
    ["takes every column that allows it", "sortable", [id, bare], ["id", "note"], null],
    ["names the one it leaves out", "sortable", [id, doc], ["id"], "Left out doc (xml): its type has no order."],
    [
      "names each it leaves out",
      "sortable",
      [doc, id, tags],
      ["id"],
      "Left out doc (xml), tags (json): their types have no order.",
    ],
    [
      "filters on what has equality",
      "filterable",
      [doc, tags],
      ["tags"],
      "Left out doc (xml): its type has no equality.",
    ],
  ])("+ Add all %s", (_n, zone, columns, names, note) =>
    expect(add_all(zone, columns as never)).toEqual({ names, note }),
  );

  it("a refused drop says why", () => {
    expect(refused_drop_text("sortable", doc)).toBe("doc cannot be sorted: xml has no order.");
    expect(refused_drop_text("filterable", doc)).toBe("doc cannot be filtered: xml has no equality.");
  });
});
