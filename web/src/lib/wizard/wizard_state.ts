// The wizard's saved state, its defaults and the names derived from it: shared by the wizard, drafts and pickup.
import type { ApiType } from "@/lib/api_styles";

export const wizard_steps = [
  "Select Database",
  "Configuration",
  "Select Tables",
  "Field Mapping",
  "API Type",
  "Security & Policy",
  "Generate",
  "Preview",
  "Publish",
] as const;

export const LAST_STEP = wizard_steps.length - 1;

export type ConnectionStatus = "idle" | "testing" | "success" | "error";
export type TableMode = "tables" | "query";
export type { ApiType };
export type Language = "go" | "python";

/** One record for every engine; fields an engine does not use stay as they are. */
export interface DbConfig {
  host: string;
  port: string;
  database: string;
  username: string;
  password: string;
  region: string;
  accessKeyId: string;
  secretAccessKey: string;
  account: string;
  warehouse: string;
  schema: string;
  role: string;
  useSsl?: boolean;
}

/** After a validate reply the five reply keys; after a failure only `error`. */
export interface ValidationRecord {
  latencyMs?: number;
  serverInfo?: string;
  method?: string;
  sslModeUsed?: string;
  sslFallbackError?: unknown;
  error?: string;
}

export interface InsecureAck {
  acceptedAt: number;
  host: string;
  sslModeUsed: string;
  reason: "server_rejected" | "user_disabled";
}

/** An available table; `qualified` ("schema.table") is its identity in the wizard. */
export interface TableEntry {
  name: string;
  schema: string;
  qualified: string;
  columns: string[];
  columnTypes: Record<string, string>;
  rowCount: number | null;
}

export interface TableFieldMapping {
  endpointName: string;
  filterable: string[];
  mandatoryFilters: string[];
  sortable: string[];
  defaultSort: { column: string; order: "asc" | "desc" } | null;
  renames: Record<string, string>;
  typeOverrides: Record<string, string>;
}

export interface ClaimMapping {
  name: string;
  claim: string;
}

export interface RuleCondition {
  attr: string;
  op: string;
  value: string | string[];
}

export interface AccessRule {
  id: string;
  effect: "allow";
  action: string[];
  resource: { table: string[] };
  conditions: RuleCondition[];
  public?: true;
}

export interface AbacPolicy {
  enabled: boolean;
  attributeSchema: ClaimMapping[];
  rules: AccessRule[];
}

export interface McpTableConfig {
  table: string;
  schema?: string;
  mutationPolicy: "read_only" | "read_write" | "locked";
  maskedColumns: string[];
  omittedColumns: string[];
  toolRoleGrants: Record<string, unknown>;
}

export interface McpConfig {
  perTable: McpTableConfig[];
  dbRole: string;
  enableAudit: boolean;
  enableRollback: boolean;
}

/** The gen_generate reply, kept whole; these are the keys the wizard reads. */
export interface GenerationResult {
  generation_id?: string;
  artifact_path?: string;
  source_path?: string;
  [key: string]: unknown;
}

/** What a draft holds under `state`; the autosave writes the keys in this order. */
export interface WizardState {
  currentStep: number;
  selectedDb: string | null;
  dbConfig: DbConfig;
  selectedSchemas: string[];
  tableMode: TableMode;
  selectedTables: string[];
  selectedColumnsByTable: Record<string, string[]>;
  fieldMappingByTable: Record<string, TableFieldMapping>;
  customQuery: string;
  selectedApiType: ApiType | null;
  selectedLanguage: Language;
  mcpConfig: McpConfig;
  abacPolicy: AbacPolicy;
  insecureAck: InsecureAck | null;
  generated: boolean;
  result: GenerationResult | null;
  bundleName: string;
  bundleNameDirty: boolean;
}

export const wizard_state_keys: (keyof WizardState)[] = [
  "currentStep",
  "selectedDb",
  "dbConfig",
  "selectedSchemas",
  "tableMode",
  "selectedTables",
  "selectedColumnsByTable",
  "fieldMappingByTable",
  "customQuery",
  "selectedApiType",
  "selectedLanguage",
  "mcpConfig",
  "abacPolicy",
  "insecureAck",
  "generated",
  "result",
  "bundleName",
  "bundleNameDirty",
];

export const default_db_config = (): DbConfig => ({
  host: "",
  port: "",
  database: "",
  username: "",
  password: "",
  region: "",
  accessKeyId: "",
  secretAccessKey: "",
  account: "",
  warehouse: "",
  schema: "",
  role: "",
});

export const default_mcp_config = (): McpConfig => ({
  perTable: [],
  dbRole: "",
  enableAudit: true,
  enableRollback: true,
});

export const default_abac_policy = (): AbacPolicy => ({ enabled: false, attributeSchema: [], rules: [] });

export const empty_field_mapping = (): TableFieldMapping => ({
  endpointName: "",
  filterable: [],
  mandatoryFilters: [],
  sortable: [],
  defaultSort: null,
  renames: {},
  typeOverrides: {},
});

export const default_wizard_state = (): WizardState => ({
  currentStep: 0,
  selectedDb: null,
  dbConfig: default_db_config(),
  selectedSchemas: [],
  tableMode: "tables",
  selectedTables: [],
  selectedColumnsByTable: {},
  fieldMappingByTable: {},
  customQuery: "",
  selectedApiType: null,
  selectedLanguage: "python",
  mcpConfig: default_mcp_config(),
  abacPolicy: default_abac_policy(),
  insecureAck: null,
  generated: false,
  result: null,
  bundleName: "",
  bundleNameDirty: false,
});

/** A step that is not a finite number or is negative becomes 0; above the last step, the last. */
export function clamp_step(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return 0;
  return Math.min(Math.floor(value), LAST_STEP);
}

/** Bare name: the text after the first "." (a.b.c gives b.c); a name without "." is its own. */
export function bare_name(qualified: string): string {
  const dot = qualified.indexOf(".");
  return dot < 0 ? qualified : qualified.slice(dot + 1);
}

/** Schema of a qualified name: the text before the first ".", or none. */
export function schema_of(qualified: string): string | undefined {
  const dot = qualified.indexOf(".");
  return dot < 0 ? undefined : qualified.slice(0, dot);
}

/** Whether the selected tables come from more than one schema. */
export function spans_schemas(selectedTables: string[]): boolean {
  return new Set(selectedTables.map((t) => schema_of(t) ?? "")).size > 1;
}

/** A table as the window names it: qualified where the selection spans schemas, else bare. */
export function table_label(qualified: string, selectedTables: string[]): string {
  return spans_schemas(selectedTables) ? qualified : bare_name(qualified);
}

/**
 * Pairs of selected tables that share a bare name. What is sent to generation is keyed by the
 * bare name, so a bundle can serve only one of each pair.
 */
export function shared_bare_names(selectedTables: string[]): [string, string][] {
  const first = new Map<string, string>();
  const out: [string, string][] = [];
  for (const t of selectedTables) {
    const other = first.get(bare_name(t));
    if (other === undefined) first.set(bare_name(t), t);
    else out.push([other, t]);
  }
  return out;
}

export const shared_name_text = ([a, b]: [string, string]) =>
  `Tables ${a} and ${b} share the name ${bare_name(b)}: a bundle can serve only one of them`;

// Names that become folders, URL paths and identifiers of the generated code (bundle and endpoint names).
export const GENERATED_NAME = /^[A-Za-z][A-Za-z0-9_-]{0,63}$/;
export const GENERATED_NAME_RULE = "start with a letter, then letters, digits, “_” or “-” (64 characters at most)";

/** A selected table under each name the window and a generation request give it. */
export interface NamedTable {
  qualified: string;
  bare: string;
  schema: string | undefined;
  label: string;
}

export interface SelectionNames {
  tables: NamedTable[];
  /** Pairs that share a bare name, each with its reason. */
  shared: { pair: [string, string]; text: string }[];
  /** The table name of a one-table generation (see api_base_name). */
  base: string;
}

/** The selection's names, found once for all the parts of a generation request. */
export function selection_names(selectedTables: string[], bundleName: string): SelectionNames {
  const spans = spans_schemas(selectedTables);
  return {
    tables: selectedTables.map((qualified) => ({
      qualified,
      bare: bare_name(qualified),
      schema: schema_of(qualified),
      label: spans ? qualified : bare_name(qualified),
    })),
    shared: shared_bare_names(selectedTables).map((pair) => ({ pair, text: `${shared_name_text(pair)}.` })),
    base: api_base_name(selectedTables, bundleName),
  };
}

/** The table name of a one-table generation and the preview server's name. */
export function api_base_name(selectedTables: string[], bundleName: string): string {
  if (selectedTables.length === 1) return bare_name(selectedTables[0]!);
  return bundleName;
}
