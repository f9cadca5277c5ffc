// What of the policy and the column settings reaches generation, and what must be fixed first.
import { api_style_any_case, type ApiStyle } from "@/lib/api_styles";
import type { WizardState } from "@/lib/wizard/wizard_state";
import type { RequestContext, RequestPart } from "../../wizard_flow";
import {
  type AbacPolicy,
  type McpConfig,
  type McpTableConfig,
  condition_effective,
  db_role_invalid,
  rule_has_conditions,
  without,
} from "./policy_model";

const enforces_rules = (style: ApiStyle | undefined) => style?.access_rules === true;

/** Access rules are offered for the styles that enforce them; while none is chosen they count as offered. */
export function access_rules_offered(apiType: string | null | undefined): boolean {
  return !apiType || enforces_rules(api_style_any_case(apiType));
}

export function access_rules_available(apiType: string | null | undefined, tableMode: string): boolean {
  return tableMode !== "query" && access_rules_offered(apiType);
}

/** The security step's part of a generation request: the policy, masks and tool settings (tables only). */
export function policy_request_part(s: WizardState, ctx: RequestContext): RequestPart {
  if (!ctx.tables) return {};
  return {
    request: policy_generation_fields(ctx.style, s.abacPolicy, s.mcpConfig, ctx.available),
    problems: policy_problems(s.abacPolicy, s.mcpConfig, ctx.style),
  };
}

export interface GenerationPolicy {
  attribute_schema: { name: string; claim: string }[];
  rules: Record<string, unknown>[];
  masks_by_table: Record<string, string[]>;
}

export function masks_by_table(perTable: McpTableConfig[]): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const e of perTable) if (e.maskedColumns.length > 0) out[e.table] = e.maskedColumns;
  return out;
}

export function abac_policy_for_generation(
  policy: AbacPolicy,
  perTable: McpTableConfig[],
  on: boolean,
): GenerationPolicy | undefined {
  if (!on) return undefined;
  const rules = policy.rules.map((rule) => {
    const kept = rule.conditions.filter(condition_effective);
    const out: Record<string, unknown> = { ...without(without(rule, "id"), "public"), conditions: kept };
    if (kept.length === 0 && rule.public) out.public = true;
    return out;
  });
  return { attribute_schema: policy.attributeSchema, rules, masks_by_table: masks_by_table(perTable) };
}

export interface ColumnSource {
  name: string;
  schema?: string;
  columns?: string[];
}

/** The tool settings of a style that takes them. */
export function mcp_generation_fields(config: McpConfig, available: ColumnSource[]): Record<string, unknown> {
  const out: Record<string, unknown> = {
    mutation_policy_by_table: Object.fromEntries(config.perTable.map((e) => [e.table, e.mutationPolicy])),
    enable_audit: config.enableAudit,
    enable_rollback: config.enableRollback,
  };
  const role = config.dbRole.trim();
  if (role) out.db_role = role;
  const masked = config.perTable.filter((e) => e.maskedColumns.length > 0);
  if (masked.length > 0)
    out.masked_columns_by_table = Object.fromEntries(masked.map((e) => [e.table, e.maskedColumns]));
  const omitted = config.perTable.filter((e) => e.omittedColumns.length > 0);
  if (omitted.length > 0) {
    out.omitted_columns_by_table = Object.fromEntries(omitted.map((e) => [e.table, e.omittedColumns]));
  }
  out.columns_by_table = Object.fromEntries(
    config.perTable.map((e) => [
      e.table,
      available.find((t) => t.name === e.table && (t.schema ?? "") === (e.schema ?? t.schema ?? ""))?.columns ?? [],
    ]),
  );
  return out;
}

/**
 * The policy and column arguments of a generation of tables for `style`. Masks set while the policy
 * is off still go out, as plain column masks, so a column the user hid is never served in the clear.
 */
export function policy_generation_fields(
  style: ApiStyle | undefined,
  policy: AbacPolicy,
  config: McpConfig,
  available: ColumnSource[],
): Record<string, unknown> {
  const tools = style?.tool_settings === true;
  const out: Record<string, unknown> = tools ? mcp_generation_fields(config, available) : {};
  const on = policy.enabled && enforces_rules(style);
  const abac = abac_policy_for_generation(policy, config.perTable, on);
  if (abac) out.abac_policy = abac;
  // The tool settings carry their own masks.
  else if (!tools) {
    const masks = masks_by_table(config.perTable);
    if (Object.keys(masks).length > 0) out.masked_columns_by_table = masks;
  }
  return out;
}

/** Reasons the policy cannot be generated as it stands for `style`, in rule order. */
export function policy_problems(policy: AbacPolicy, config: McpConfig, style: ApiStyle | undefined): string[] {
  const out: string[] = [];
  if (policy.enabled && enforces_rules(style)) {
    policy.rules.forEach((rule, i) => {
      const n = i + 1;
      if (!rule_has_conditions(rule) && !rule.public) {
        out.push(`Access rule ${n} has no conditions: add one, or mark it intentionally public.`);
      }
      rule.conditions.forEach((c, j) => {
        if (!condition_effective(c)) return;
        // An empty "equals" or "in" would match callers who carry no such claim at all.
        const empty = Array.isArray(c.value) ? c.value.length === 0 : c.value.trim() === "";
        if (empty && (c.op === "==" || c.op === "in")) {
          out.push(`Access rule ${n}, condition ${j + 1}: enter a value to compare with.`);
        }
      });
    });
  }
  if (style?.tool_settings === true && db_role_invalid(config.dbRole)) {
    out.push(`Database role \u201c${config.dbRole.trim()}\u201d: ${DB_ROLE_ERROR}`);
  }
  return out;
}

export const DB_ROLE_ERROR =
  "Invalid identifier — must start with a letter or underscore, then letters / digits / underscores only (max 63 chars).";
