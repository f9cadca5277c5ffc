// Which connection fields a draft may keep. Passwords and cloud keys are never among them.
import type { DbConfig } from "./wizard/wizard_state";

type Field = keyof DbConfig;

const allowlist_table: Record<string, unknown> = {
  _comment: "Fields of the connection a draft may store, per engine id; no secret is ever listed.",
  postgres: ["host", "port", "database", "username", "useSsl"],
  mysql: ["host", "port", "database", "username", "useSsl"],
  // The engine id of SQL Server is "sqlserver"; under any other key its drafts would lose the host.
  sqlserver: ["host", "port", "database", "username", "useSsl"],
  oracle: ["host", "port", "database", "username", "useSsl"],
  snowflake: ["host", "port", "database", "username", "account", "warehouse", "schema", "role"],
  mongodb: ["host", "port", "database", "username", "useSsl"],
  dynamodb: ["region"],
};

/** Members whose key begins with "_" are notes, not engines. */
export const db_config_allowlist: Readonly<Record<string, readonly Field[]>> = Object.freeze(
  Object.fromEntries(Object.entries(allowlist_table).filter(([k]) => !k.startsWith("_"))) as Record<string, Field[]>,
);

/** The fields of `config` a draft may keep for `engine`, in the allowlist's order; empty values are left out. */
export function sanitize_db_config(
  engine: string | null | undefined,
  config: Partial<DbConfig> | null | undefined,
): Partial<DbConfig> {
  if (!engine || !config) return {};
  const fields = Object.prototype.hasOwnProperty.call(db_config_allowlist, engine)
    ? db_config_allowlist[engine]
    : undefined;
  if (!fields) return {};
  const out: Record<string, unknown> = {};
  for (const f of fields) {
    const v = config[f];
    if (v !== undefined && v !== null && v !== "") out[f] = v;
  }
  return out as Partial<DbConfig>;
}
