// The table step's part of a generation request: what is served (the tables with their columns, or
// the custom query) and under which name, and why a selection cannot be generated.
import {
  GENERATED_NAME,
  GENERATED_NAME_RULE,
  api_base_name,
  bare_name,
  schema_of,
  shared_name_text,
  type WizardState,
} from "@/lib/wizard/wizard_state";
import type { RequestContext, RequestPart } from "../../wizard_flow";

export function tables_request_part(s: WizardState, ctx: RequestContext): RequestPart {
  // The query's columns are read from its preview when the generation runs.
  if (!ctx.tables)
    return { request: { custom_query: s.customQuery, selected_columns: [], endpoint_name: "custom_query" } };
  const problems = ctx.shared.map((p) => `${shared_name_text(p)}.`);
  const columnsOf = (qualified: string) => s.selectedColumnsByTable[qualified] ?? [];
  if (s.selectedTables.length > 1) {
    const byTable: Record<string, string[]> = {};
    for (const t of s.selectedTables) {
      const cols = columnsOf(t);
      if (cols.length > 0) byTable[bare_name(t)] = cols;
    }
    const name = s.bundleName;
    if (name.trim() === "") problems.push("Enter a bundle name.");
    else if (!GENERATED_NAME.test(name)) problems.push(`Bundle name \u201c${name}\u201d: ${GENERATED_NAME_RULE}.`);
    return {
      request: {
        table_names: s.selectedTables.map(bare_name),
        bundle_name: name,
        schemas: s.selectedTables.map((t) => schema_of(t) ?? null),
        ...(Object.keys(byTable).length > 0 ? { selected_columns_by_table: byTable } : {}),
      },
      problems,
    };
  }
  const first = s.selectedTables[0];
  const schema = first === undefined ? undefined : schema_of(first);
  const cols = first === undefined ? [] : columnsOf(first);
  return {
    request: {
      table_name: api_base_name(s.selectedTables, s.bundleName),
      ...(schema !== undefined ? { schema } : {}),
      ...(cols.length > 0 ? { selected_columns: cols } : {}),
    },
    problems,
  };
}
