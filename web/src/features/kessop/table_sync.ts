// The per-table records follow the selection of tables.
import { bare_name, schema_of, type AbacPolicy, type McpConfig, type McpTableConfig } from "@/lib/wizard/wizard_state";

/**
 * One entry per selected table, in selection order; an entry is reused by its table (an entry of
 * no schema, from an older draft, by its bare name), so a table never takes another's masks.
 */
export function sync_mcp_config(selectedTables: string[], mcp: McpConfig): McpConfig {
  const reused: (McpTableConfig | undefined)[] = [];
  const perTable: McpTableConfig[] = selectedTables.map((q) => {
    const table = bare_name(q);
    const schema = schema_of(q);
    const old =
      mcp.perTable.find((e) => e.table === table && e.schema === schema) ??
      mcp.perTable.find((e) => e.table === table && e.schema === undefined);
    reused.push(old);
    const entry: McpTableConfig = old
      ? { ...old }
      : { table, mutationPolicy: "read_only", maskedColumns: [], omittedColumns: [], toolRoleGrants: {} };
    if (schema === undefined) delete entry.schema;
    else entry.schema = schema;
    return entry;
  });
  const same =
    perTable.length === mcp.perTable.length &&
    perTable.every((e, i) => {
      const o = mcp.perTable[i]!;
      return e.table === o.table && e.schema === o.schema && reused[i] === o;
    });
  return same ? mcp : { ...mcp, perTable };
}

/** Rules keep only still-selected tables; a rule left with none goes. The same object when nothing changes. */
export function prune_abac_rules(selectedTables: string[], policy: AbacPolicy): AbacPolicy {
  const names = new Set(selectedTables.map(bare_name));
  let changed = false;
  const rules = policy.rules.flatMap((r) => {
    const tables = r.resource?.table ?? [];
    if (tables.length === 0 || tables.every((t) => names.has(t))) return [r];
    changed = true;
    const kept = tables.filter((t) => names.has(t));
    return kept.length === 0 ? [] : [{ ...r, resource: { ...r.resource, table: kept } }];
  });
  return changed ? { ...policy, rules } : policy;
}
