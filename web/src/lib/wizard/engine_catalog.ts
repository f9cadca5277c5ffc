// The engines the wizard offers, and the rules that turn the form into connection parameters. Every
// fact of an engine (names, ports, the form's fields and labels, what a draft keeps, system schemas)
// is its row in config/engines.json, which the sidecar reads too: the rules below ask the row, never
// the id.
import type { DbConfig, InsecureAck } from "./wizard_state";

/** One field of the connection form. */
export interface EngineField {
  field: keyof DbConfig;
  label: string;
  placeholder: string;
  /** A password-type input. */
  secret?: boolean;
  /** A line under the input. */
  hint?: string;
  /** "(optional)" follows the label. */
  optional?: boolean;
}

export interface EngineInfo {
  id: string;
  name: string;
  defaultPort: string;
  selectable: boolean;
  badge?: "REST only" | "Coming soon";
  /** Other names records, pickups and history filters use for the engine. */
  aliases: readonly string[];
  /** Names automatic draft names of the engine began with in earlier versions. */
  oldDraftNames: readonly string[];
  /** What the data source step calls the engine's tables. */
  dataNoun: "tables" | "indices";
  /** A note above the form: lead, bold, rest, then code. */
  note?: { lead: string; bold: string; rest: string; code: string };
  fields: readonly EngineField[];
  /** The form shows the SSL switch. */
  sslSwitch: boolean;
  /** Connection parameters beyond host, port, database, username and password. */
  params: readonly (keyof DbConfig)[];
  /** A false SSL switch sends sslmode "disable". */
  sslmode: boolean;
  /** The connection fields a draft may keep; never a secret. */
  draftFields: readonly (keyof DbConfig)[];
  /** The secrets a connection needs, which no draft keeps: a pickup asks for them before it runs. */
  credentials: readonly (keyof DbConfig)[];
  systemSchemas: readonly string[];
  systemSchemaPrefixes: readonly string[];
  /** Position among the history's DB filters; absent: not offered there. */
  historyFilter?: number;
}

export const engine_catalog: readonly EngineInfo[] = __ENGINE_CATALOGUE__.map((e) => ({
  id: e.id,
  name: e.name,
  defaultPort: e.defaultPort,
  selectable: e.selectable,
  ...(e.badge ? { badge: e.badge } : {}),
  aliases: e.aliases,
  oldDraftNames: e.oldDraftNames ?? [],
  dataNoun: e.dataNoun,
  ...(e.note ? { note: e.note } : {}),
  fields: e.fields as EngineField[],
  sslSwitch: e.sslSwitch,
  params: e.params as (keyof DbConfig)[],
  sslmode: e.sslmode,
  draftFields: e.draftFields as (keyof DbConfig)[],
  credentials: e.credentials as (keyof DbConfig)[],
  systemSchemas: e.systemSchemas,
  systemSchemaPrefixes: e.systemSchemaPrefixes,
  ...(e.historyFilter !== undefined ? { historyFilter: e.historyFilter } : {}),
}));

export const default_ports: Readonly<Record<string, string>> = Object.fromEntries(
  engine_catalog.map((e) => [e.id, e.defaultPort]),
);

export const find_engine = (id: string | null | undefined): EngineInfo | undefined =>
  engine_catalog.find((e) => e.id === id);

/** The catalogue's name; an unknown id shows as itself, no engine as `fallback`. */
export function engine_display_name(id: string | null | undefined, fallback = "Database"): string {
  if (!id) return fallback;
  return find_engine(id)?.name ?? id;
}

export const is_search_engine = (id: string | null | undefined): boolean => find_engine(id)?.dataNoun === "indices";

/** Engines whose form has no SSL switch; an engine outside the catalogue gets the general form's. */
export const has_ssl_switch = (id: string | null | undefined): boolean => find_engine(id)?.sslSwitch ?? true;

// An engine outside the catalogue (a pickup may name one) gets the general form, PostgreSQL's.
const GENERAL = find_engine("postgres");

/** The secrets a connection of `id` needs (the general form's for an engine outside the catalogue). */
export function engine_credentials(id: string | null | undefined): readonly (keyof DbConfig)[] {
  return (find_engine(id) ?? GENERAL)?.credentials ?? ["password"];
}

/** The connection form's fields of `id`, in order. */
export function engine_fields(id: string | null | undefined): readonly EngineField[] {
  return (find_engine(id) ?? GENERAL)?.fields ?? [];
}

export type ConnectionParams = Partial<Record<keyof DbConfig | "sslmode", string>>;

const COMMON: (keyof DbConfig)[] = ["host", "port", "database", "username", "password"];

/** What db_validate and db_connect receive; a field absent from the config is left out. */
export function build_connection_params(engine: string, config: Partial<DbConfig>): ConnectionParams {
  const out: ConnectionParams = {};
  const row = find_engine(engine);
  for (const f of [...COMMON, ...(row?.params ?? [])]) {
    const v = config[f];
    if (typeof v === "string") out[f] = v;
  }
  if ((row?.sslmode ?? true) && config.useSsl === false) out.sslmode = "disable";
  return out;
}

// The system schemas of every engine: the badge and the default choice do not ask the engine.
const SYSTEM_NAMES = [...new Set(engine_catalog.flatMap((e) => e.systemSchemas))];
const SYSTEM_PREFIXES = [...new Set(engine_catalog.flatMap((e) => [...e.systemSchemas, ...e.systemSchemaPrefixes]))];

/** The "system" badge: an exact name, in any case. */
export const is_system_schema = (name: string): boolean => SYSTEM_NAMES.includes(name.toLowerCase());

/** "public" first; else the first name without a system prefix; else the first name. */
export function pick_default_schema(schemas: string[]): string | undefined {
  if (schemas.includes("public")) return "public";
  const plain = schemas.find((s) => !SYSTEM_PREFIXES.some((p) => s.toLowerCase().startsWith(p)));
  return plain ?? schemas[0];
}

/** The target an unencrypted connection goes to: host, else account, else region. */
export const connection_target = (c: Partial<DbConfig>): string => c.host || c.account || c.region || "";

export function make_insecure_ack(
  config: Partial<DbConfig>,
  sslModeUsed: string | undefined,
  now: number,
): InsecureAck {
  return {
    acceptedAt: now,
    host: connection_target(config),
    sslModeUsed: sslModeUsed || "disable",
    reason: config.useSsl === false ? "user_disabled" : "server_rejected",
  };
}

const ENGINE_ALIASES: Readonly<Record<string, string>> = Object.fromEntries(
  engine_catalog.flatMap((e) => e.aliases.map((a) => [a, e.id])),
);

/** The page's engine id for an engine name the backend records (history, filters). */
export function engine_id_of(kind: unknown): string | null {
  if (typeof kind !== "string" || kind.trim() === "") return null;
  const k = kind
    .trim()
    .toLowerCase()
    .replace(/[\s-]+/g, "_");
  if (find_engine(k)) return k;
  return ENGINE_ALIASES[k] ?? kind;
}
