// Which connection fields a draft may keep: each engine's `draftFields` in config/engines.json.
// Passwords and cloud keys are never among them; an engine whose row keeps none keeps nothing.
import { engine_catalog } from "./wizard/engine_catalog";
import type { DbConfig } from "./wizard/wizard_state";

type Field = keyof DbConfig;

export const db_config_allowlist: Readonly<Record<string, readonly Field[]>> = Object.freeze(
  Object.fromEntries(engine_catalog.filter((e) => e.draftFields.length > 0).map((e) => [e.id, e.draftFields])),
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
