// The wizard page's navigation rules and what it hands the steps that are built apart from it.
import {
  LAST_STEP,
  type AbacPolicy,
  type ApiType,
  type ClaimMapping,
  type ConnectionStatus,
  type McpConfig,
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
  /** The result view's moves to Preview and Publish; without it the step stores currentStep itself. */
  goToStep?: (step: number) => void;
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
