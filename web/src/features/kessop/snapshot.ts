// Where the wizard's state comes from when the page opens: a session snapshot, else the defaults;
// and what a draft's saved state gives when it is opened.
import { isObject } from "@/lib/is_object";
import {
  clamp_step,
  default_abac_policy,
  default_wizard_state,
  wizard_state_keys,
  type ConnectionStatus,
  type DbConfig,
  type WizardState,
} from "@/lib/wizard/wizard_state";

export const SNAPSHOT_KEY = "corvane_kessop_snapshot_v1";

type Saved = Record<string, unknown>;

const NULLABLE = new Set<keyof WizardState>(["selectedDb", "selectedApiType", "insecureAck", "result"]);

/** The saved value when it has the shape of the key's default; else undefined. */
function shaped(key: keyof WizardState, value: unknown): unknown {
  if (value === undefined) return undefined;
  if (key === "currentStep") return clamp_step(value);
  if (value === null) return NULLABLE.has(key) ? null : undefined;
  const sample = default_wizard_state()[key];
  switch (key) {
    case "selectedDb":
    case "selectedApiType":
      return typeof value === "string" ? value : undefined;
    case "insecureAck":
    case "result":
      return isObject(value) ? value : undefined;
    default:
      if (Array.isArray(sample)) return Array.isArray(value) ? value : undefined;
      if (isObject(sample)) return isObject(value) ? value : undefined;
      return typeof value === typeof sample ? value : undefined;
  }
}

export function read_snapshot(storage: Storage): Saved | null {
  let text: string | null;
  try {
    text = storage.getItem(SNAPSHOT_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export interface PageStart {
  state: WizardState;
  connectionStatus: ConnectionStatus;
  availableSchemas: string[];
  serverRunning: boolean;
  serverPort: number | null;
  fromSnapshot: boolean;
}

const STATUSES: ConnectionStatus[] = ["idle", "testing", "success", "error"];

/** Each key from the snapshot when it holds one, else its default; `dbConfig` is taken whole. */
export function page_start(snapshot: Saved | null): PageStart {
  const state = default_wizard_state();
  if (!snapshot) {
    return {
      state,
      connectionStatus: "idle",
      availableSchemas: [],
      serverRunning: false,
      serverPort: null,
      fromSnapshot: false,
    };
  }
  const out = state as unknown as Saved;
  for (const key of wizard_state_keys) {
    const v = shaped(key, snapshot[key]);
    if (v !== undefined) out[key] = v;
  }
  const status = snapshot.connectionStatus;
  const schemas = snapshot.availableSchemas;
  return {
    state,
    connectionStatus: STATUSES.includes(status as ConnectionStatus) ? (status as ConnectionStatus) : "idle",
    availableSchemas: Array.isArray(schemas) ? schemas.filter((s): s is string => typeof s === "string") : [],
    serverRunning: snapshot.serverRunning === true,
    serverPort: typeof snapshot.serverPort === "number" ? snapshot.serverPort : null,
    fromSnapshot: true,
  };
}

/**
 * The state a draft opens with. The password is always empty; unsaved connection fields stay
 * absent; `mcpConfig` is kept from `current` unless the draft holds one; the step is clamped.
 */
export function hydrated_state(saved: unknown, current: WizardState): WizardState {
  const s = isObject(saved) ? saved : {};
  const base = default_wizard_state();
  const out = base as unknown as Saved;
  for (const key of wizard_state_keys) {
    const v = shaped(key, s[key]);
    if (v !== undefined) out[key] = v;
  }
  out.dbConfig = { ...(isObject(s.dbConfig) ? s.dbConfig : {}), password: "" } as unknown as DbConfig;
  if (shaped("mcpConfig", s.mcpConfig) === undefined) out.mcpConfig = current.mcpConfig;
  if (shaped("abacPolicy", s.abacPolicy) === undefined) out.abacPolicy = default_abac_policy();
  return base;
}
