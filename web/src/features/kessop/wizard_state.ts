// The wizard's saved state, its defaults, the types its steps share and the pure navigation rules.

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
export type ApiType = "rest" | "soap" | "graphql" | "grpc" | "mcp";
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

export const default_mcp_config = (): McpConfig => ({ perTable: [], dbRole: "", enableAudit: true, enableRollback: true });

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

/** The table name of a one-table generation and the preview server's name. */
export function api_base_name(selectedTables: string[], bundleName: string): string {
  if (selectedTables.length === 1) return bare_name(selectedTables[0]!);
  return bundleName;
}

/** The unsaved connection state the navigation rules read. */
export interface ConnectionView {
  connectionStatus: ConnectionStatus;
  validation: ValidationRecord | null;
}

/** Whether Next may leave `step`. */
export function can_advance(step: number, s: WizardState, c: ConnectionView): boolean {
  switch (step) {
    case 0:
      return s.selectedDb !== null && s.selectedDb !== "";
    case 1:
      return (
        c.connectionStatus === "success" &&
        s.selectedSchemas.length > 0 &&
        (c.validation?.sslModeUsed !== "disable" || s.insecureAck !== null)
      );
    case 2:
      return s.tableMode === "query" ? s.customQuery.trim() !== "" : s.selectedTables.length > 0;
    case 4:
      return s.selectedApiType !== null;
    default:
      return true;
  }
}

export interface JumpView {
  currentStep: number;
  furthestStep: number;
  generated: boolean;
  publishLocked: boolean;
  canAdvanceCurrent: boolean;
}

/** Whether the step bar may go to step `k`. */
export function can_jump_to(k: number, v: JumpView): boolean {
  if (!Number.isInteger(k) || k < 0 || k > LAST_STEP) return false;
  if (v.currentStep === LAST_STEP && v.publishLocked) return false;
  if ((k === 7 || k === 8) && !v.generated) return false;
  if (k <= v.furthestStep) return true;
  return k === v.currentStep + 1 && v.canAdvanceCurrent;
}

export interface PublishLockState {
  publishState: string;
  saveState: string;
}

export const publish_locked = (p: PublishLockState): boolean =>
  p.publishState === "publishing" || p.publishState === "success" || p.saveState === "saving";

// ---- What the page hands the steps that are built apart from it. ----

export type Updater<T> = T | ((prev: T) => T);
export type WizardPatch = Partial<WizardState>;
/** Stores a patch of the wizard state; a function patch sees the latest state. */
export type SetWizardState = (patch: WizardPatch | ((s: WizardState) => WizardPatch)) => void;

/** The generate step's page state: not saved with the draft. */
export interface GenerationPageState {
  generating: boolean;
  durationMs: number | null;
  artifactBytes: Uint8Array | null;
  files: unknown[];
  filesLoading: boolean;
  lastReadPath: string | null;
}

export const default_generation_state = (): GenerationPageState => ({
  generating: false,
  durationMs: null,
  artifactBytes: null,
  files: [],
  filesLoading: false,
  lastReadPath: null,
});

export interface SecurityPolicyStepProps {
  state: WizardState;
  /** Direct (unguarded) store of wizard state. */
  setState: SetWizardState;
  selectedTables: string[];
  availableTables: TableEntry[];
  selectedApiType: ApiType | null;
  tableMode: TableMode;
  mcpConfig: McpConfig;
  abacPolicy: AbacPolicy;
  /** Guarded; a function is resolved against the values of the render that made the change. */
  onMcpConfigChange: (next: Updater<McpConfig>) => void;
  onAbacPolicyChange: (next: Updater<AbacPolicy>) => void;
  /** policy_foundation_get. */
  loadWorkspaceDefault: () => Promise<unknown>;
  /** policy_foundation_put {attributeSchema}. */
  saveWorkspaceDefault: (attributeSchema: ClaimMapping[]) => Promise<unknown>;
}

export interface GenerateStepProps {
  state: WizardState;
  /** Direct store (generated, result, bundleName, bundleNameDirty). */
  setState: SetWizardState;
  generation: GenerationPageState;
  setGeneration: (next: Updater<GenerationPageState>) => void;
  availableTables: TableEntry[];
  connectionStatus: ConnectionStatus;
  validation: ValidationRecord | null;
  /** `api_base_name` of the current selection and bundle name. */
  apiBaseName: string;
  /** True when connected; else shows the reconnect toast and returns false. */
  ensureConnected: () => boolean;
  /**
   * The step registers its generation here while mounted; Next on the step runs it while
   * `generated` is false.
   */
  registerGenerate: (run: (() => Promise<void>) | null) => void;
  /** The bundle-name field: stores the text and marks it typed. */
  onBundleNameChange: (name: string) => void;
}

/**
 * Selected tables whose column choice is empty. Such a choice blocks the table step: sent on, an
 * empty list would expose every column.
 */
export function tables_without_columns(s: WizardState): string[] {
  if (s.tableMode === "query") return [];
  return s.selectedTables.filter((t) => {
    const cols = s.selectedColumnsByTable[t];
    return Array.isArray(cols) && cols.length === 0;
  });
}
