// Validate, connect, then list the schemas: one sequence for the Validate button and for resuming
// a draft's connection. The two differ in what they keep: a new validation starts the choices
// over, a resume keeps what the draft restored and only reopens the connection.
import { toast } from "sonner";
import { ApiError, backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import { error_catalog } from "@/backend/errors";
import { build_connection_params, pick_default_schema } from "@/lib/wizard/engine_catalog";
import type { ConnectionStatus, DbConfig, TableEntry, ValidationRecord } from "@/lib/wizard/wizard_state";
import type { StepId, WizardPatch } from "../../wizard_flow";

export type ConnectionPurpose = "connect" | "resume";

/** The page state a connection attempt writes. */
export interface ConnectionTarget {
  /** Starts an attempt; the check stays true while no newer attempt has begun. */
  begin: () => () => boolean;
  setStatus: (s: ConnectionStatus) => void;
  setValidation: (v: ValidationRecord | null) => void;
  setAvailableSchemas: (list: string[]) => void;
  setAvailableTables: (list: TableEntry[]) => void;
  setSchemasLoading: (loading: boolean) => void;
  setState: (patch: WizardPatch) => void;
  goTo: (id: StepId) => void;
}

export interface DbCalls {
  validate: (engine: string, params: unknown) => Promise<unknown>;
  connect: (engine: string, params: unknown) => Promise<unknown>;
  schemas: () => Promise<unknown>;
}

/** The five keys of a validate reply that the page keeps. */
function validation_of(reply: ValidationRecord | null): ValidationRecord {
  return {
    latencyMs: reply?.latencyMs,
    serverInfo: reply?.serverInfo,
    method: reply?.method,
    sslModeUsed: reply?.sslModeUsed,
    ...(reply?.sslFallbackError !== undefined ? { sslFallbackError: reply.sslFallbackError } : {}),
  };
}

interface Purpose {
  failureTitle: string;
  /** The inline error under the form. */
  errorText: (e: unknown) => string;
  /** Before anything is sent. */
  start: (t: ConnectionTarget) => void;
  connected: (record: ValidationRecord) => void;
  schemasListed: (t: ConnectionTarget, schemas: string[]) => void;
  schemasFailed: (t: ConnectionTarget) => void;
  failed: (t: ConnectionTarget) => void;
  finished: (record: ValidationRecord) => void;
}

/** The connect's own toast, which the connection step takes away when the wizard leaves it. */
export const CONNECTED_TOAST = "connection-connected";

const purposes: Record<ConnectionPurpose, Purpose> = {
  connect: {
    failureTitle: "Connection failed",
    errorText: (e) =>
      e instanceof ApiError
        ? (error_catalog[e.code] ?? error_catalog.internal!).title
        : e instanceof Error
          ? e.message
          : String(e),
    start: (t) => {
      t.setValidation(null);
      t.setAvailableSchemas([]);
      t.setAvailableTables([]);
      t.setState({ insecureAck: null, selectedSchemas: [], selectedTables: [], selectedColumnsByTable: {} });
    },
    connected: (record) => {
      const id = CONNECTED_TOAST;
      if (record.sslModeUsed === "disable")
        toast.warning(`Connected without SSL · ${record.latencyMs}ms — server doesn't support it`, { id });
      else toast.success(`Connected · ${record.latencyMs}ms`, { id });
    },
    schemasListed: (t, schemas) => {
      t.setAvailableSchemas(schemas);
      const first = pick_default_schema(schemas);
      t.setState({ selectedSchemas: first === undefined ? [] : [first] });
    },
    schemasFailed: (t) => {
      t.setAvailableSchemas([]);
      t.setState({ selectedSchemas: [] });
    },
    failed: () => undefined,
    finished: () => undefined,
  },
  resume: {
    failureTitle: "Resume failed",
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
    start: () => undefined,
    connected: () => undefined,
    schemasListed: (t, schemas) => t.setAvailableSchemas(schemas),
    schemasFailed: () => undefined,
    failed: (t) => t.goTo("connection"),
    finished: (record) => toast.success(`Resumed · ${record.latencyMs}ms`),
  },
};

/** Every await is followed by the attempt check: only the newest attempt writes or shows anything. */
export async function open_connection(
  purpose: ConnectionPurpose,
  engine: string | null,
  config: DbConfig,
  t: ConnectionTarget,
  db: DbCalls = backend.db,
): Promise<void> {
  const p = purposes[purpose];
  const current = t.begin();
  if (!engine) return;
  t.setStatus("testing");
  t.setSchemasLoading(true);
  p.start(t);
  const params = build_connection_params(engine, config);
  let record: ValidationRecord;
  try {
    const reply = (await db.validate(engine, params)) as ValidationRecord | null;
    if (!current()) return;
    record = validation_of(reply);
    t.setValidation(record);
    await db.connect(engine, params);
    if (!current()) return;
  } catch (e) {
    if (!current()) return;
    t.setValidation({ error: p.errorText(e) });
    t.setStatus("error");
    t.setSchemasLoading(false);
    show_error_toast(e, p.failureTitle);
    p.failed(t);
    return;
  }
  t.setStatus("success");
  p.connected(record);
  try {
    const reply = (await db.schemas()) as { schemas?: unknown } | null;
    if (!current()) return;
    p.schemasListed(t, Array.isArray(reply?.schemas) ? (reply.schemas as unknown[]).map(String) : []);
  } catch (e) {
    if (!current()) return;
    show_error_toast(e, "Schemas fetch failed");
    p.schemasFailed(t);
  }
  t.setSchemasLoading(false);
  p.finished(record);
}
