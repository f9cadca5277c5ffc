import { describe, expect, it } from "vitest";
import { api_style } from "@/lib/api_styles";
import {
  type AbacPolicy,
  type AccessRule,
  type McpTableConfig,
  apply_template,
  choose_operand,
  condition_value_from_text,
  condition_value_text,
  db_role_invalid,
  default_mcp_config,
  is_numeric_column,
  mask_all,
  new_rule,
  operand_label,
  operands_for,
  prune_rules,
  set_public,
  sync_per_table,
  toggle_action,
} from "./policy_model";
import {
  abac_policy_for_generation,
  access_rules_available,
  policy_generation_fields,
  policy_problems,
} from "./policy_generation";

const rule = (over: Partial<AccessRule> = {}): AccessRule => ({
  id: "r1",
  effect: "allow",
  action: ["search", "read"],
  resource: { table: ["orders"] },
  conditions: [],
  ...over,
});

const policy = (over: Partial<AbacPolicy> = {}): AbacPolicy => ({
  enabled: true,
  attributeSchema: [],
  rules: [],
  ...over,
});

const entry = (table: string, masked: string[] = []): McpTableConfig => ({
  table,
  mutationPolicy: "read_only",
  maskedColumns: masked,
  omittedColumns: [],
  toolRoleGrants: {},
});

describe("abac_policy_for_generation", () => {
  const cases: { name: string; rules: AccessRule[]; sent: Record<string, unknown>[] }[] = [
    {
      name: "no conditions, not public: no public key",
      rules: [rule()],
      sent: [{ effect: "allow", action: ["search", "read"], resource: { table: ["orders"] }, conditions: [] }],
    },
    {
      name: "no conditions, public: public true",
      rules: [rule({ public: true })],
      sent: [
        { effect: "allow", action: ["search", "read"], resource: { table: ["orders"] }, conditions: [], public: true },
      ],
    },
    {
      name: "a condition and public: public dropped",
      rules: [rule({ public: true, conditions: [{ attr: "subject.role", op: "==", value: "admin" }] })],
      sent: [
        {
          effect: "allow",
          action: ["search", "read"],
          resource: { table: ["orders"] },
          conditions: [{ attr: "subject.role", op: "==", value: "admin" }],
        },
      ],
    },
    {
      name: "blank operands dropped, the rest untrimmed",
      rules: [
        rule({
          conditions: [
            { attr: "  ", op: "==", value: "x" },
            { attr: " subject.attrs.org", op: "in", value: [" a", "b"] },
          ],
        }),
      ],
      sent: [
        {
          effect: "allow",
          action: ["search", "read"],
          resource: { table: ["orders"] },
          conditions: [{ attr: " subject.attrs.org", op: "in", value: [" a", "b"] }],
        },
      ],
    },
  ];
  it.each(cases)("$name", ({ rules, sent }) => {
    const out = abac_policy_for_generation(policy({ rules }), [], true);
    expect(out?.rules).toEqual(sent);
  });

  it("keeps incomplete claim mappings, sends only tables with masks, and nothing when off", () => {
    const schema = [
      { name: "org", claim: "custom:org_id" },
      { name: "", claim: " x " },
    ];
    const p = policy({ attributeSchema: schema });
    const out = abac_policy_for_generation(p, [entry("orders", ["email"]), entry("customers")], true);
    expect(out).toEqual({ attribute_schema: schema, rules: [], masks_by_table: { orders: ["email"] } });
    expect(Object.keys(out!)).toEqual(["attribute_schema", "rules", "masks_by_table"]);
    expect(abac_policy_for_generation(p, [], false)).toBeUndefined();
  });
});

describe("policy_generation_fields", () => {
  const config = { ...default_mcp_config(), perTable: [entry("orders", ["email"]), entry("customers")] };
  const cases: { name: string; api: string; enabled: boolean; keys: string[] }[] = [
    { name: "rest, on: masks inside the policy", api: "rest", enabled: true, keys: ["abac_policy"] },
    {
      name: "rest, off: masks still sent as column masks",
      api: "rest",
      enabled: false,
      keys: ["masked_columns_by_table"],
    },
    { name: "soap, on: masks inside the policy", api: "soap", enabled: true, keys: ["abac_policy"] },
    {
      name: "a type without rules ignores the stored switch",
      api: "odata",
      enabled: true,
      keys: ["masked_columns_by_table"],
    },
    {
      name: "mcp, on: its own keys and the policy",
      api: "mcp",
      enabled: true,
      keys: [
        "mutation_policy_by_table",
        "enable_audit",
        "enable_rollback",
        "masked_columns_by_table",
        "columns_by_table",
        "abac_policy",
      ],
    },
  ];
  it.each(cases)("$name", ({ api, enabled, keys }) => {
    const out = policy_generation_fields(api_style(api), policy({ enabled }), config, [
      { name: "orders", columns: ["id", "email"] },
    ]);
    expect(Object.keys(out)).toEqual(keys);
    if (keys.includes("masked_columns_by_table")) expect(out.masked_columns_by_table).toEqual({ orders: ["email"] });
  });

  it("mcp: trimmed role only when set, columns from the first table of that name", () => {
    const out = policy_generation_fields(
      api_style("mcp"),
      policy({ enabled: false }),
      { ...config, dbRole: "  analyst " },
      [
        { name: "orders", columns: ["id"] },
        { name: "orders", columns: ["x"] },
      ],
    );
    expect(out.db_role).toBe("analyst");
    expect(out.columns_by_table).toEqual({ orders: ["id"], customers: [] });
    expect("omitted_columns_by_table" in out).toBe(false);
  });
});

describe("availability", () => {
  it.each([
    ["rest", "tables", true],
    ["GRPC", "tables", true],
    ["soap", "tables", true],
    ["odata", "tables", false],
    [null, "tables", true],
    ["rest", "query", false],
  ] as const)("%s in %s mode: %s", (api, mode, available) => {
    expect(access_rules_available(api, mode)).toBe(available);
  });
});

describe("editor operations", () => {
  it("a new rule starts with a condition on the first selected table, or no table", () => {
    const r = new_rule(["sales.orders", "crm.customers"]);
    expect(r.resource.table).toEqual(["orders"]);
    expect(r.action).toEqual(["search", "read"]);
    expect(r.conditions).toEqual([{ attr: "subject.role", op: "==", value: "" }]);
    expect(new_rule([]).resource.table).toEqual([]);
  });

  it("actions toggle keeping the order of the rest", () => {
    expect(toggle_action(rule({ action: ["search", "read"] }), "insert").action).toEqual(["search", "read", "insert"]);
    expect(toggle_action(rule({ action: ["search", "read", "insert"] }), "read").action).toEqual(["search", "insert"]);
  });

  it("the public box adds true and removes the key", () => {
    expect(set_public(rule(), true).public).toBe(true);
    expect("public" in set_public(rule({ public: true }), false)).toBe(false);
  });

  it.each([
    ["==", "a, b", "a, b"],
    ["in", "a, ,b , ", ["a", "b"]],
    ["not_in", "", []],
    ["!=", " x ", " x "],
  ] as const)("value under %s from %j", (op, text, stored) => {
    expect(condition_value_from_text(op, text)).toEqual(stored);
  });

  it("shows a list joined and a string as it is", () => {
    expect(condition_value_text(["a", "b"])).toBe("a, b");
    expect(condition_value_text("a,b")).toBe("a,b");
  });

  it("offers role, action and the named claims; an unknown operand choice is ignored", () => {
    const schema = [
      { name: " org ", claim: "c" },
      { name: "  ", claim: "d" },
    ];
    expect(operands_for(schema).map((o) => o.value)).toEqual(["subject.role", "action", "subject.attrs.org"]);
    expect(operand_label("subject.attrs.org", schema)).toBe("Claim \u201corg\u201d");
    expect(operand_label("subject.attrs.dept", schema)).toBe("subject.attrs.dept");
    const r = rule({ conditions: [{ attr: "subject.role", op: "==", value: "" }] });
    expect(choose_operand(r, 0, "subject.attrs.dept", schema)).toBe(r);
    expect(choose_operand(r, 0, "action", schema).conditions[0]?.attr).toBe("action");
  });
});

describe("templates", () => {
  const cases: { name: string; schema: { name: string; claim: string }[]; addsMapping: boolean }[] = [
    { name: "empty schema gets the org mapping", schema: [], addsMapping: true },
    { name: "an org mapping already there", schema: [{ name: " org", claim: "" }], addsMapping: false },
    { name: "another mapping with a claim", schema: [{ name: "dept", claim: "custom:dept" }], addsMapping: false },
    { name: "only a blank mapping", schema: [{ name: "dept", claim: " " }], addsMapping: true },
  ];
  it.each(cases)("org_match: $name", ({ schema, addsMapping }) => {
    const out = apply_template(policy({ attributeSchema: schema }), "org_match", ["public.orders"]);
    expect(out.attributeSchema.length).toBe(schema.length + (addsMapping ? 1 : 0));
    expect(out.rules[0]?.conditions).toEqual([{ attr: "subject.attrs.org", op: "==", value: "acme" }]);
  });

  it("role_admin allows every action", () => {
    const admin = apply_template(policy(), "role_admin", []).rules[0]!;
    expect(admin.action).toEqual(["search", "read", "insert", "update", "delete"]);
    expect(admin.resource.table).toEqual([]);
  });

  const subjects: {
    name: string;
    schema: { name: string; claim: string }[];
    attr: string;
    added?: { name: string; claim: string };
  }[] = [
    { name: "no mappings: maps sub", schema: [], attr: "subject.attrs.sub", added: { name: "sub", claim: "sub" } },
    {
      name: "sub already mapped under another name",
      schema: [{ name: " who ", claim: " sub" }],
      attr: "subject.attrs.who",
    },
    {
      name: "the name sub holds another claim",
      schema: [{ name: "sub", claim: "custom:sub" }],
      attr: "subject.attrs.sub_2",
      added: { name: "sub_2", claim: "sub" },
    },
    {
      name: "a blank name mapping sub is not used",
      schema: [{ name: " ", claim: "sub" }],
      attr: "subject.attrs.sub",
      added: { name: "sub", claim: "sub" },
    },
  ];
  it.each(subjects)("signed_in checks a non-empty subject, not a role: $name", ({ schema, attr, added }) => {
    const out = apply_template(policy({ attributeSchema: schema }), "signed_in", ["public.orders"]);
    expect(out.rules[0]?.conditions).toEqual([{ attr, op: "!=", value: "" }]);
    expect(out.rules[0]?.action).toEqual(["search", "read"]);
    expect(out.attributeSchema).toEqual(added ? [...schema, added] : schema);
  });
});

describe("policy_problems", () => {
  const cases: { name: string; rules: AccessRule[]; problems: number }[] = [
    { name: "rule without conditions", rules: [rule()], problems: 1 },
    { name: "rule without conditions, public", rules: [rule({ public: true })], problems: 0 },
    {
      name: "blank operand counts as none",
      rules: [rule({ conditions: [{ attr: " ", op: "==", value: "a" }] })],
      problems: 1,
    },
    {
      name: "equals nothing",
      rules: [rule({ conditions: [{ attr: "subject.role", op: "==", value: " " }] })],
      problems: 1,
    },
    {
      name: "in an empty list",
      rules: [rule({ conditions: [{ attr: "subject.role", op: "in", value: [] }] })],
      problems: 1,
    },
    {
      name: "role not empty (signed-in template)",
      rules: [rule({ conditions: [{ attr: "subject.role", op: "!=", value: "" }] })],
      problems: 0,
    },
  ];
  it.each(cases)("$name", ({ rules, problems }) => {
    expect(policy_problems(policy({ rules }), default_mcp_config(), api_style("rest"))).toHaveLength(problems);
  });

  it("says nothing of rules while the policy is off or not enforced, and checks the MCP role", () => {
    const off = policy({ enabled: false, rules: [rule()] });
    expect(policy_problems(off, default_mcp_config(), api_style("rest"))).toEqual([]);
    expect(policy_problems(policy({ rules: [rule()] }), default_mcp_config(), api_style("odata"))).toEqual([]);
    const cfg = { ...default_mcp_config(), dbRole: "1bad" };
    expect(policy_problems(policy({ enabled: false }), cfg, api_style("mcp"))).toHaveLength(1);
    expect(policy_problems(policy({ enabled: false }), cfg, api_style("rest"))).toEqual([]);
  });
});

describe("masks", () => {
  it.each([
    ["INTEGER", true],
    ["numeric(10, 2)", true],
    [" Bool ", true],
    ["character varying(20)", false],
    ["int4", false],
    [undefined, false],
  ] as const)("%s numeric: %s", (type, numeric) => {
    expect(is_numeric_column(type)).toBe(numeric);
  });

  it("select all leaves numeric columns out under gRPC only", () => {
    const types = { id: "integer", email: "text" };
    expect(mask_all(["id", "email"], types, "grpc")).toEqual(["email"]);
    expect(mask_all(["id", "email"], types, "rest")).toEqual(["id", "email"]);
  });

  it.each([
    ["", false],
    ["  ", false],
    ["analyst_role", false],
    ["_x", false],
    ["9lives", true],
    ["a-b", true],
    ["a".repeat(64), true],
  ])("role %j invalid: %s", (role, invalid) => {
    expect(db_role_invalid(role)).toBe(invalid);
  });
});

describe("keeping in step with the selection", () => {
  it("rebuilds per-table entries in selection order, reusing by bare name", () => {
    const cfg = { ...default_mcp_config(), perTable: [entry("orders", ["email"]), entry("gone")] };
    const out = sync_per_table(cfg, ["crm.customers", "sales.orders"]);
    expect(out.perTable.map((e) => [e.table, e.schema, e.maskedColumns])).toEqual([
      ["customers", "crm", []],
      ["orders", "sales", ["email"]],
    ]);
    expect("schema" in sync_per_table(cfg, ["orders"]).perTable[0]!).toBe(false);
  });

  it("prunes rules to selected tables and keeps the record when nothing changes", () => {
    const p = policy({
      rules: [
        rule({ id: "a", resource: { table: [] } }),
        rule({ id: "b", resource: { table: ["orders", "customers"] } }),
        rule({ id: "c", resource: { table: ["customers"] } }),
      ],
    });
    const out = prune_rules(p, ["sales.orders"]);
    expect(out.rules.map((r) => [r.id, r.resource.table])).toEqual([
      ["a", []],
      ["b", ["orders"]],
    ]);
    expect(prune_rules(p, ["orders", "customers"])).toBe(p);
  });
});
