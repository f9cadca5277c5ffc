// Turns the wizard's choices into the generation request, and says what must be fixed first.
import type { GenerationRequest } from "@/backend/client";
import { api_style } from "@/lib/api_styles";
import {
  api_base_name,
  bare_name,
  schema_of,
  shared_bare_names,
  shared_name_text,
  table_label,
} from "@/lib/wizard/wizard_state";
import { type ColumnSource, policy_generation_fields, policy_on, policy_problems } from "../security/policy_generation";
import type { AbacPolicy, McpConfig } from "../security/policy_model";

export interface RequestInputs {
  apiType: string;
  tableMode: string;
  customQuery: string;
  selectedTables: string[];
  selectedColumnsByTable: Record<string, string[]>;
  bundleName: string;
  mcpConfig: McpConfig;
  abacPolicy: AbacPolicy;
  availableTables: ColumnSource[];
  /** The field mapping as generation takes it (REST only), when it gives something. */
  fieldMapping?: Record<string, unknown> | undefined;
}

/** Column names of a one-row preview: items are names or objects with a name. */
export function preview_column_names(reply: unknown): string[] {
  const columns = (reply as { columns?: unknown } | null)?.columns;
  if (!Array.isArray(columns)) return [];
  return columns
    .map((c) => (typeof c === "string" ? c : (c as { name?: unknown } | null)?.name))
    .filter((n): n is string => typeof n === "string");
}

export const NO_PREVIEW_COLUMNS =
  "Preview returned no columns. Run the query in a SQL client first to make sure it's valid.";

export function build_generation_request(s: RequestInputs, queryColumns: string[] = []): GenerationRequest {
  if (s.tableMode === "query") {
    return {
      api_type: s.apiType,
      custom_query: s.customQuery,
      selected_columns: queryColumns,
      endpoint_name: "custom_query",
    };
  }
  const columnsOf = (qualified: string) => s.selectedColumnsByTable[qualified] ?? [];
  let request: GenerationRequest;
  if (s.selectedTables.length > 1) {
    request = {
      api_type: s.apiType,
      table_names: s.selectedTables.map(bare_name),
      bundle_name: s.bundleName,
      schemas: s.selectedTables.map((t) => schema_of(t) ?? null),
    };
    const byTable: Record<string, string[]> = {};
    for (const t of s.selectedTables) {
      const cols = columnsOf(t);
      if (cols.length > 0) byTable[bare_name(t)] = cols;
    }
    if (Object.keys(byTable).length > 0) request.selected_columns_by_table = byTable;
  } else {
    request = { api_type: s.apiType, table_name: api_base_name(s.selectedTables, s.bundleName) };
    const first = s.selectedTables[0];
    const schema = first === undefined ? undefined : schema_of(first);
    if (schema !== undefined) request.schema = schema;
    const cols = first === undefined ? [] : columnsOf(first);
    if (cols.length > 0) request.selected_columns = cols;
  }
  if (api_style(s.apiType)?.field_mapping && s.fieldMapping && Object.keys(s.fieldMapping).length > 0) {
    request.field_mapping_by_table = s.fieldMapping;
  }
  return {
    ...request,
    ...policy_generation_fields(s.apiType, s.tableMode, s.abacPolicy, s.mcpConfig, s.availableTables),
  };
}

// Names that become folders, URL paths and identifiers of the generated code.
const BUNDLE_NAME = /^[A-Za-z][A-Za-z0-9_-]{0,63}$/;
const ENDPOINT_NAME = /^[A-Za-z][A-Za-z0-9_-]{0,63}$/;
const NAME_RULE = "start with a letter, then letters, digits, “_” or “-” (64 characters at most)";

/** Everything that stops a generation, each with its reason; empty when it may go ahead. */
export function generation_problems(s: RequestInputs): string[] {
  const out: string[] = [];
  if (s.tableMode !== "query") out.push(...shared_bare_names(s.selectedTables).map((p) => `${shared_name_text(p)}.`));
  if (s.tableMode !== "query" && s.selectedTables.length > 1) {
    const name = s.bundleName;
    if (name.trim() === "") out.push("Enter a bundle name.");
    else if (!BUNDLE_NAME.test(name)) out.push(`Bundle name \u201c${name}\u201d: ${NAME_RULE}.`);
  }
  if (s.tableMode !== "query" && api_style(s.apiType)?.field_mapping) {
    const seen = new Map<string, string>();
    const shared = new Set(shared_bare_names(s.selectedTables).map(([, b]) => b));
    for (const qualified of s.selectedTables) {
      // A table sharing its bare name with another is reported above already.
      if (shared.has(qualified)) continue;
      const table = bare_name(qualified);
      const label = table_label(qualified, s.selectedTables);
      const mapping = s.fieldMapping?.[table] as { endpoint_name?: unknown } | undefined;
      const custom = typeof mapping?.endpoint_name === "string" ? mapping.endpoint_name : "";
      if (custom && !ENDPOINT_NAME.test(custom)) {
        out.push(`Endpoint name \u201c${custom}\u201d of ${label}: ${NAME_RULE}.`);
        continue;
      }
      const path = (custom || table).toLowerCase();
      const other = seen.get(path);
      if (other !== undefined) out.push(`Tables ${other} and ${label} would both be served at /${path}.`);
      else seen.set(path, label);
    }
  }
  const on = policy_on(s.abacPolicy, s.apiType, s.tableMode);
  if (s.tableMode !== "query") out.push(...policy_problems(s.abacPolicy, s.mcpConfig, s.apiType, on));
  return out;
}
