// The engines the wizard offers, and the rules that turn the form into connection parameters.
import type { DbConfig, InsecureAck } from "./wizard_state";

export interface EngineInfo {
  id: string;
  name: string;
  defaultPort: string;
  selectable: boolean;
  badge?: "REST only" | "Coming soon";
}

// Written once in config/engines.json, which the sidecar reads for its ports and drivers too.
export const engine_catalog: readonly EngineInfo[] = __ENGINE_CATALOGUE__.map(
  ({ id, name, defaultPort, selectable, badge }) => ({
    id,
    name,
    defaultPort,
    selectable,
    ...(badge ? { badge } : {}),
  }),
);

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

export const is_search_engine = (id: string | null | undefined): boolean =>
  id === "opensearch" || id === "elasticsearch";

/** Engines whose form has no SSL switch. */
export const has_ssl_switch = (id: string | null | undefined): boolean =>
  id !== "dynamodb" && id !== "bigquery" && id !== "snowflake";

export type ConnectionParams = Partial<Record<keyof DbConfig | "sslmode", string>>;

const COMMON: (keyof DbConfig)[] = ["host", "port", "database", "username", "password"];
const EXTRA: Record<string, (keyof DbConfig)[]> = {
  snowflake: ["account", "warehouse", "schema", "role"],
  dynamodb: ["region", "accessKeyId", "secretAccessKey"],
};

/** What db_validate and db_connect receive; a field absent from the config is left out. */
export function build_connection_params(engine: string, config: Partial<DbConfig>): ConnectionParams {
  const out: ConnectionParams = {};
  const extra = EXTRA[engine];
  for (const f of [...COMMON, ...(extra ?? [])]) {
    const v = config[f];
    if (typeof v === "string") out[f] = v;
  }
  if (!extra && config.useSsl === false) out.sslmode = "disable";
  return out;
}

const SYSTEM_PREFIXES = ["information_schema", "pg_", "mysql", "sys", "performance_schema"];
const SYSTEM_NAMES = ["information_schema", "pg_catalog", "pg_toast", "mysql", "sys", "performance_schema"];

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

const ENGINE_ALIASES: Record<string, string> = {
  postgresql: "postgres",
  pg: "postgres",
  mssql: "sqlserver",
  sql_server: "sqlserver",
  mongo: "mongodb",
  elastic: "elasticsearch",
  dynamo: "dynamodb",
  ibm_db2: "db2",
  apache_ignite: "ignite",
};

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
