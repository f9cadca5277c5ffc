// The wizard page's navigation rules and what it hands the steps that are built apart from it.
import type { ComponentType, ReactNode } from "react";
import type { GenerationRequest } from "@/backend/client";
import type { ApiStyle } from "@/lib/api_styles";
import {
  type AbacPolicy,
  type ApiType,
  type ClaimMapping,
  type ConnectionStatus,
  type DbConfig,
  type McpConfig,
  type SelectionNames,
  type TableEntry,
  type TableMode,
  type ValidationRecord,
  type WizardState,
} from "@/lib/wizard/wizard_state";

/** The unsaved connection state the navigation rules read. */
export interface ConnectionView {
  connectionStatus: ConnectionStatus;
  validation: ValidationRecord | null;
}

export type StepId =
  "engine" | "connection" | "tables" | "field_mapping" | "api_type" | "security" | "generate" | "preview" | "publish";

/** What every step's part of a generation request is made with, looked up once for all of them. */
export interface RequestContext {
  /** The chosen style's catalogue row; undefined while none (or an unknown one) is chosen. */
  style: ApiStyle | undefined;
  /** The selected tables are sent; false: the custom query is. */
  tables: boolean;
  /** The selected tables' names, shared bare names and base name: no part looks a name up itself. */
  names: SelectionNames;
  available: TableEntry[];
}

/** A step's part of the generation request and what it finds that stops a generation. */
export interface RequestPart {
  request?: Partial<GenerationRequest>;
  problems?: string[];
}

export interface ComposedRequest {
  request: GenerationRequest;
  problems: string[];
}

/** One row of the wizard: the page walks the table and never names a step by its number. */
export interface WizardStep {
  id: StepId;
  label: string;
  component: ComponentType<{ page: WizardPage }>;
  /** What keeps Next on the step, as the page shows it beside Next; absent or null: Next may leave. */
  blocked_by?: (s: WizardState, c: ConnectionView) => string | null;
  /** Entered only while a generation is current. */
  needs_generation?: boolean;
  /** While the publish lock holds, neither Back nor the step bar leaves the step. */
  held_by_publish_lock?: boolean;
  /** Next's label on this step; "Next" with an arrow when absent. */
  next_label?: (page: WizardPage) => ReactNode;
  /** Runs on Next before the page moves on; false keeps the step. */
  before_next?: (page: WizardPage) => boolean | Promise<boolean>;
  /** What the step's choices put into the generation request, and their problems. */
  request_part?: (s: WizardState, ctx: RequestContext) => RequestPart;
}

export const can_advance = (row: WizardStep, s: WizardState, c: ConnectionView): boolean => !row.blocked_by?.(s, c);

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
  /** The request every step's part makes of the state shown, with their problems. */
  generationRequest: () => ComposedRequest;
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
  /** The result view's moves to Preview and Publish. */
  goToStep?: (id: StepId) => void;
}

/** What the page hands every step's view: its state, and the operations that change it. */
export interface WizardPage {
  state: WizardState;
  /** Direct store. */
  setState: SetWizardState;
  /** Store through the input-change guard. */
  setGuarded: (patch: WizardPatch) => void;
  goTo: (id: StepId) => void;
  ensureConnected: () => boolean;
  activeDraftId: string | null;
  publishDraftId: string;
  pickEngine: (engine: string) => void;
  connection: ConnectionView & {
    availableSchemas: string[];
    schemasLoading: boolean;
    connect: () => void;
    onConfigChange: (next: DbConfig) => void;
    openReconnect: () => void;
  };
  tables: {
    available: TableEntry[];
    loading: boolean;
    refresh: () => void;
    toggle: (qualified: string) => void;
    /** Stores the schema choice; tables of an unticked schema leave the selection. */
    changeSchemas: (schemas: string[]) => void;
    /** Tables the last schema change took out, while the selection it left stands. */
    dropped: string[];
    changeColumns: (qualified: string, cols: string[] | undefined) => void;
    columnsLoaded: (qualified: string, columns: string[], columnTypes: Record<string, string>) => void;
  };
  generation: GenerationPageState;
  setGeneration: (next: Updater<GenerationPageState>) => void;
  /** The request every step's part makes of this render's state. */
  generationRequest: () => ComposedRequest;
  registerGenerate: (run: (() => Promise<void>) | null) => void;
  /** Runs the generation the generate step registered. */
  generate: () => Promise<void>;
  setPublishLock: (s: PublishLockState) => void;
}
