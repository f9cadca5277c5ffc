import { describe, expect, it } from "vitest";
import {
  can_filter,
  can_sort,
  cell_text,
  filter_tables,
  normalise_column,
  normalise_tables,
  read_query_preview,
  same_schemas,
  table_noun,
  tables_outside,
  toggle_column,
  uses_virtual_list,
  without_tables,
} from "./data_source";
import { schemas_with_tables } from "./useSchemasWithTables";

describe("normalise_tables", () => {
  it("mixes plain column names and objects with their types", () => {
    const [t] = normalise_tables([
      {
        name: "orders",
        schema: "shop",
        columns: ["id", { column_name: "total", data_type: "numeric" }, { name: "s", type: "text" }],
        rowCount: 3,
      },
    ]);
    expect(t).toEqual({
      name: "orders",
      schema: "shop",
      qualified: "shop.orders",
      columns: ["id", "total", "s"],
      columnTypes: { total: "numeric", s: "text" },
      rowCount: 3,
    });
  });
  it("reads a missing list as empty", () => expect(normalise_tables(undefined)).toEqual([]));
});

describe("same_schemas", () => {
  it.each<[unknown, string[], boolean]>([
    [["public", "sales"], ["sales", "public"], true],
    [["public", "sales"], ["public"], false],
    ["public", ["public"], false],
  ])("%j vs %j", (cached, selected, want) => expect(same_schemas(cached, selected)).toBe(want));
});

describe("filter and list choice", () => {
  const tables = normalise_tables([
    { name: "Orders", schema: "ord" },
    { name: "items", schema: "orders" },
  ]);
  it("searches names only, case-insensitively, trimmed", () =>
    expect(filter_tables(tables, "  ORD ").map((t) => t.name)).toEqual(["Orders"]));
  it.each([
    [501, 0, true],
    [500, 0, false],
    [501, 1, false],
  ])("%i shown, %i selected", (shown, selected, want) => expect(uses_virtual_list(shown, selected)).toBe(want));
  it.each([
    ["opensearch", "indices"],
    ["elasticsearch", "indices"],
    ["postgres", "tables"],
    [null, "tables"],
  ])("the tables of %s are called %s", (engine, noun) => expect(table_noun(engine)).toBe(noun));
});

describe("toggle_column", () => {
  const loaded = ["a", "b", "c", "d", "e"];
  it.each<[string, string[] | undefined, string, boolean, string[] | undefined]>([
    ["unchecking one of all", undefined, "c", false, ["a", "b", "d", "e"]],
    ["checking it again means all", ["a", "b", "d", "e"], "c", true, undefined],
    ["unchecking the last keeps an empty choice", ["a"], "a", false, []],
    ["checking one from none", [], "b", true, ["b"]],
    ["checking a present one changes nothing", ["a"], "a", true, ["a"]],
  ])("%s", (_n, current, col, on, want) => expect(toggle_column(current, loaded, col, on)).toEqual(want));
});

describe("read_query_preview", () => {
  it.each<[string, unknown, unknown]>([
    ["records", { columns: ["a", "b"], rows: [{ a: 1, b: "x" }] }, { columns: ["a", "b"], rows: [[1, "x"]] }],
    ["positional lists", { columns: ["a", "b"], rows: [[1, "x"]] }, { columns: ["a", "b"], rows: [[1, "x"]] }],
    ["column objects, no rows", { columns: [{ name: "a" }] }, { columns: ["a"], rows: [] }],
    ["no columns", { rows: [] }, undefined],
  ])("%s", (_n, reply, want) => expect(read_query_preview(reply)).toEqual(want));

  it.each([
    [0, "—"],
    [false, "—"],
    ["", "—"],
    [null, "—"],
    [undefined, "—"],
    [12, "12"],
    [{ a: 1 }, '{"a":1}'],
  ])("cell %j", (v, want) => expect(cell_text(v)).toBe(want));
});

describe("what a column's type allows", () => {
  it.each<[unknown, boolean, boolean]>([
    [{ name: "markup", type: "xml", orderable: false, comparable: false }, false, false],
    [{ name: "doc", type: "jsonb", orderable: true, comparable: true }, true, true],
    [{ name: "shape", type: "box", orderable: false, comparable: true }, false, true],
    // Not described (a plain name, or flags of the wrong type): the generator decides.
    ["id", true, true],
    [{ name: "n", orderable: "no" }, true, true],
  ])("%j", (item, sorts, filters) => {
    const c = normalise_column(item);
    expect([can_sort(c), can_filter(c)]).toEqual([sorts, filters]);
  });
});

describe("schemas_with_tables", () => {
  it.each<[unknown, string[], string[]]>([
    [{ table_counts: { public: 0, sales: 4, hr: 2, pe: 0 } }, ["public"], ["hr", "sales"]],
    [{ table_counts: { public: 0, sales: 4 } }, ["public", "sales"], []],
    [{ schemas: ["public"] }, ["public"], []],
    [null, [], []],
  ])("%j without %j", (reply, ticked, want) => expect(schemas_with_tables(reply, ticked)).toEqual(want));
});

describe("the selection follows the schemas", () => {
  it.each<[string, string[], string[], string[]]>([
    ["an unticked schema's tables go", ["sales.customer", "media.docs"], ["sales"], ["media.docs"]],
    ["every table of no schema left", ["sales.customer", "media.docs"], [], ["sales.customer", "media.docs"]],
    ["a table named without a schema stays", ["orders", "media.docs"], ["sales"], ["media.docs"]],
    ["the schema is the text before the first dot", ["a.b.c"], ["a.b"], ["a.b.c"]],
    ["nothing goes while its schemas stand", ["sales.customer"], ["crm", "sales"], []],
  ])("%s", (_n, selected, schemas, gone) => expect(tables_outside(selected, schemas)).toEqual(gone));

  it("takes a dropped table's column choice with it and keeps the others'", () => {
    const s = {
      selectedTables: ["sales.customer", "media.docs", "sales.orders"],
      selectedColumnsByTable: { "media.docs": ["id"], "sales.orders": ["id", "total"] },
    };
    expect(without_tables(s, ["media.docs"])).toEqual({
      selectedTables: ["sales.customer", "sales.orders"],
      selectedColumnsByTable: { "sales.orders": ["id", "total"] },
    });
    expect(s.selectedColumnsByTable).toHaveProperty("media.docs");
  });
});
