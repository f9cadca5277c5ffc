// The access policy and column settings the security step edits, and the editor's operations.
// Every operation returns a new record; nothing here mutates its input.

import { api_style_any_case } from "@/lib/api_styles";
import type {
  AbacPolicy,
  AccessRule,
  ClaimMapping,
  McpConfig,
  McpTableConfig,
  RuleCondition,
} from "@/lib/wizard/wizard_state";
import { bare_name, schema_of } from "@/lib/wizard/wizard_state";

export type { AbacPolicy, AccessRule, ClaimMapping, McpConfig, McpTableConfig, RuleCondition };
export { default_abac_policy, default_mcp_config } from "@/lib/wizard/wizard_state";

export type MutationPolicy = McpTableConfig["mutationPolicy"];

export const ACTIONS: { value: string; label: string }[] = [
  { value: "search", label: "List / search" },
  { value: "read", label: "Read one" },
  { value: "insert", label: "Create" },
  { value: "update", label: "Update" },
  { value: "delete", label: "Delete" },
];

export const OPERATORS: { value: string; label: string }[] = [
  { value: "==", label: "equals" },
  { value: "!=", label: "not equals" },
  { value: "in", label: "in" },
  { value: "not_in", label: "not in" },
];

export const MUTATION_POLICIES: MutationPolicy[] = ["read_only", "read_write", "locked"];

/** "read_only" shows as "Read only". */
export function mutation_policy_label(policy: string): string {
  const spaced = policy.replace("_", " ");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export const is_list_operator = (op: string): boolean => op === "in" || op === "not_in";

export interface Operand {
  value: string;
  label: string;
}

export function operands_for(schema: ClaimMapping[]): Operand[] {
  const out: Operand[] = [
    { value: "subject.role", label: "Caller role" },
    { value: "action", label: "API action" },
  ];
  for (const m of schema) {
    const name = m.name.trim();
    if (name) out.push({ value: `subject.attrs.${name}`, label: `Claim \u201c${name}\u201d` });
  }
  return out;
}

export function operand_label(attr: string, schema: ClaimMapping[]): string {
  return operands_for(schema).find((o) => o.value === attr)?.label ?? attr;
}

/** A condition counts once its operand is set. */
export const condition_effective = (c: RuleCondition): boolean => c.attr.trim() !== "";

export const rule_has_conditions = (r: AccessRule): boolean => r.conditions.some(condition_effective);

/** The value field's text: a list joined with ", ", a string as it is. */
export function condition_value_text(value: string | string[]): string {
  return Array.isArray(value) ? value.join(", ") : value;
}

/** What an edit of the value field stores: a list under the list operators, else the raw text. */
export function condition_value_from_text(op: string, text: string): string | string[] {
  if (!is_list_operator(op)) return text;
  return text
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

const new_id = (): string => crypto.randomUUID();

// A fresh rule carries a condition to fill in, so it never allows every caller by accident.
export const first_condition = (): RuleCondition => ({ attr: "subject.role", op: "==", value: "" });

export function new_rule(selectedTables: string[]): AccessRule {
  const first = selectedTables[0];
  return {
    id: new_id(),
    effect: "allow",
    action: ["search", "read"],
    resource: { table: first === undefined ? [] : [bare_name(first)] },
    conditions: [first_condition()],
  };
}

export type TemplateId = "signed_in" | "role_admin" | "org_match";

/**
 * The short name under which the token's `sub` claim is read: an existing mapping of that claim,
 * else a new one named "sub" (numbered when another claim already holds that name).
 */
function subject_mapping(schema: ClaimMapping[]): { name: string; schema: ClaimMapping[] } {
  const existing = schema.find((m) => m.claim.trim() === "sub" && m.name.trim() !== "");
  if (existing) return { name: existing.name.trim(), schema };
  const taken = new Set(schema.map((m) => m.name.trim()));
  let name = "sub";
  for (let n = 2; taken.has(name); n++) name = `sub_${n}`;
  return { name, schema: [...schema, { name, claim: "sub" }] };
}

export function apply_template(policy: AbacPolicy, template: TemplateId, selectedTables: string[]): AbacPolicy {
  const rule = new_rule(selectedTables);
  let schema = policy.attributeSchema;
  if (template === "signed_in") {
    // Every signed token names its subject; a role is only there when the provider sends one.
    const sub = subject_mapping(schema);
    schema = sub.schema;
    rule.conditions = [{ attr: `subject.attrs.${sub.name}`, op: "!=", value: "" }];
  } else if (template === "role_admin") {
    rule.action = ["search", "read", "insert", "update", "delete"];
    rule.conditions = [{ attr: "subject.role", op: "==", value: "admin" }];
  } else {
    rule.conditions = [{ attr: "subject.attrs.org", op: "==", value: "acme" }];
    const taken = schema.some((m) => m.name.trim() === "org" || m.claim.trim() !== "");
    if (!taken) schema = [...schema, { name: "org", claim: "custom:org_id" }];
  }
  return { ...policy, attributeSchema: schema, rules: [...policy.rules, rule] };
}

// ---- editor operations -------------------------------------------------------------------------

export const add_mapping = (p: AbacPolicy): AbacPolicy => ({
  ...p,
  attributeSchema: [...p.attributeSchema, { name: "", claim: "" }],
});

export const set_mapping = (p: AbacPolicy, index: number, change: Partial<ClaimMapping>): AbacPolicy => ({
  ...p,
  attributeSchema: p.attributeSchema.map((m, i) => (i === index ? { ...m, ...change } : m)),
});

export const remove_mapping = (p: AbacPolicy, index: number): AbacPolicy => ({
  ...p,
  attributeSchema: p.attributeSchema.filter((_, i) => i !== index),
});

export const add_rule = (p: AbacPolicy, selectedTables: string[]): AbacPolicy => ({
  ...p,
  rules: [...p.rules, new_rule(selectedTables)],
});

export const remove_rule = (p: AbacPolicy, id: string): AbacPolicy => ({
  ...p,
  rules: p.rules.filter((r) => r.id !== id),
});

export function update_rule(p: AbacPolicy, id: string, change: (r: AccessRule) => AccessRule): AbacPolicy {
  return { ...p, rules: p.rules.map((r) => (r.id === id ? change(r) : r)) };
}

export function toggle_action(rule: AccessRule, action: string): AccessRule {
  const has = rule.action.includes(action);
  return { ...rule, action: has ? rule.action.filter((a) => a !== action) : [...rule.action, action] };
}

export const set_rule_table = (rule: AccessRule, table: string): AccessRule => ({
  ...rule,
  resource: { ...rule.resource, table: [table] },
});

/** A copy without one key. */
export function without<T extends object, K extends keyof T>(record: T, key: K): Omit<T, K> {
  const copy = { ...record };
  delete copy[key];
  return copy;
}

export function set_public(rule: AccessRule, on: boolean): AccessRule {
  return on ? { ...rule, public: true } : without(rule, "public");
}

export const add_condition = (rule: AccessRule): AccessRule => ({
  ...rule,
  conditions: [...rule.conditions, first_condition()],
});

export const remove_condition = (rule: AccessRule, index: number): AccessRule => ({
  ...rule,
  conditions: rule.conditions.filter((_, i) => i !== index),
});

export function set_condition(rule: AccessRule, index: number, change: Partial<RuleCondition>): AccessRule {
  return { ...rule, conditions: rule.conditions.map((c, i) => (i === index ? { ...c, ...change } : c)) };
}

/** Operand choice: a value that is not offered is ignored. */
export function choose_operand(rule: AccessRule, index: number, attr: string, schema: ClaimMapping[]): AccessRule {
  if (!operands_for(schema).some((o) => o.value === attr)) return rule;
  return set_condition(rule, index, { attr });
}

// ---- masks -------------------------------------------------------------------------------------

const NUMERIC_TYPES = new Set([
  "int",
  "integer",
  "smallint",
  "tinyint",
  "bigint",
  "long",
  "float",
  "real",
  "double",
  "decimal",
  "numeric",
  "boolean",
  "bool",
]);

/** Numeric in the generated proto, so a text mask cannot replace it. */
export function is_numeric_column(type: string | undefined): boolean {
  if (!type) return false;
  const lower = type.toLowerCase();
  const cut = lower.indexOf("(");
  return NUMERIC_TYPES.has((cut < 0 ? lower : lower.slice(0, cut)).trim());
}

const DB_ROLE = /^[A-Za-z_][A-Za-z0-9_]{0,62}$/;

export function db_role_invalid(role: string): boolean {
  const t = role.trim();
  return t !== "" && !DB_ROLE.test(t);
}

export function toggle_in_list(list: string[], item: string, on: boolean): string[] {
  if (on) return list.includes(item) ? list : [...list, item];
  return list.filter((x) => x !== item);
}

/** "Select all": every column in column order, leaving out numeric ones where the style cannot mask them. */
export function mask_all(
  columns: string[],
  types: Record<string, string> | undefined,
  apiType: string | null,
): string[] {
  const numeric = api_style_any_case(apiType)?.numeric_masks !== false;
  return columns.filter((c) => numeric || !is_numeric_column(types?.[c]));
}

// ---- keeping the records in step with the table selection ---------------------------------------

/** One entry per selected table, in selection order, reusing entries of the same bare name. */
export function sync_per_table(config: McpConfig, selectedTables: string[]): McpConfig {
  const perTable = selectedTables.map((qualified) => {
    const table = bare_name(qualified);
    const schema = schema_of(qualified);
    const existing = config.perTable.find((e) => e.table === table);
    const base: McpTableConfig = existing ?? {
      table,
      mutationPolicy: "read_only",
      maskedColumns: [],
      omittedColumns: [],
      toolRoleGrants: {},
    };
    return schema === undefined ? without(base, "schema") : { ...base, schema };
  });
  return { ...config, perTable };
}

/** Cuts rules to the still-selected tables; the same object when nothing changes. */
export function prune_rules(policy: AbacPolicy, selectedTables: string[]): AbacPolicy {
  const selected = new Set(selectedTables.map(bare_name));
  let changed = false;
  const rules: AccessRule[] = [];
  for (const rule of policy.rules) {
    const tables = rule.resource.table;
    if (tables.length === 0 || tables.every((t) => selected.has(t))) {
      rules.push(rule);
      continue;
    }
    changed = true;
    const kept = tables.filter((t) => selected.has(t));
    if (kept.length > 0) rules.push({ ...rule, resource: { ...rule.resource, table: kept } });
  }
  return changed ? { ...policy, rules } : policy;
}
