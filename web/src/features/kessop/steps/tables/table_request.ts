// The table step's part of a generation request: what is served (the tables with their columns, or
// the custom query) and under which name, and why a selection cannot be generated.
import { GENERATED_NAME, GENERATED_NAME_RULE, type WizardState } from "@/lib/wizard/wizard_state";
import type { RequestContext, RequestPart } from "../../wizard_flow";

export function tables_request_part(s: WizardState, ctx: RequestContext): RequestPart {
  // The query's columns are read from its preview when the generation runs.
  if (!ctx.tables)
    return { request: { custom_query: s.customQuery, selected_columns: [], endpoint_name: "custom_query" } };
  const { tables, shared, base } = ctx.names;
  const problems = shared.map((p) => p.text);
  const columnsOf = (qualified: string) => s.selectedColumnsByTable[qualified] ?? [];
  if (tables.length > 1) {
    const byTable: Record<string, string[]> = {};
    for (const t of tables) {
      const cols = columnsOf(t.qualified);
      if (cols.length > 0) byTable[t.bare] = cols;
    }
    const name = s.bundleName;
    if (name.trim() === "") problems.push("Enter a bundle name.");
    else if (!GENERATED_NAME.test(name)) problems.push(`Bundle name \u201c${name}\u201d: ${GENERATED_NAME_RULE}.`);
    return {
      request: {
        table_names: tables.map((t) => t.bare),
        bundle_name: name,
        schemas: tables.map((t) => t.schema ?? null),
        ...(Object.keys(byTable).length > 0 ? { selected_columns_by_table: byTable } : {}),
      },
      problems,
    };
  }
  const first = tables[0];
  const cols = first === undefined ? [] : columnsOf(first.qualified);
  return {
    request: {
      table_name: base,
      ...(first?.schema !== undefined ? { schema: first.schema } : {}),
      ...(cols.length > 0 ? { selected_columns: cols } : {}),
    },
    problems,
  };
}
