import { Plus, Trash2, X } from "lucide-react";
import { useState } from "react";
import { bare_name, table_label } from "@/lib/wizard/wizard_state";
import { Button } from "@/ui/Button";
import { Card } from "@/ui/Card";
import { Checkbox } from "@/ui/Checkbox";
import { Input } from "@/ui/Input";
import { Label } from "@/ui/Label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/ui/Select";
import { Notice } from "./Notice";
import {
  ACTIONS,
  type AbacPolicy,
  type AccessRule,
  OPERATORS,
  type TemplateId,
  add_condition,
  add_mapping,
  add_rule,
  apply_template,
  choose_operand,
  condition_value_from_text,
  condition_value_text,
  is_list_operator,
  operands_for,
  remove_condition,
  remove_mapping,
  remove_rule,
  rule_has_conditions,
  set_condition,
  set_mapping,
  set_public,
  set_rule_table,
  toggle_action,
  update_rule,
} from "./policy_model";

export interface AccessRulesEditorProps {
  policy: AbacPolicy;
  setPolicy: (next: AbacPolicy) => void;
  selectedTables: string[];
}

const Code = ({ children }: { children: string }) => (
  <code className="rounded bg-muted px-1 py-0.5 font-mono text-xs">{children}</code>
);

function StepHeading({ step, title }: { step: string; title: string }) {
  return (
    <div>
      <div className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{step}</div>
      <h3 className="text-base font-semibold">{title}</h3>
    </div>
  );
}

export function AccessRulesEditor({ policy, setPolicy, selectedTables }: AccessRulesEditorProps) {
  const tables = selectedTables.map(bare_name);
  // A rule names a table by its bare name; the choice shows which table that is.
  const choices = [...new Map(selectedTables.map((q) => [bare_name(q), table_label(q, selectedTables)])).entries()];
  const operands = operands_for(policy.attributeSchema);
  const template = (id: TemplateId) => setPolicy(apply_template(policy, id, selectedTables));
  const change = (id: string, f: (r: AccessRule) => AccessRule) => setPolicy(update_rule(policy, id, f));

  return (
    <div className="space-y-6">
      <section className="space-y-3">
        <StepHeading step="Step 1" title="Map login claims" />
        <p className="text-sm text-muted-foreground">
          When someone calls the API, their IdP sends a token (AWS Cognito, Google, Azure AD, Auth0…). Pick the fields
          you care about and give each a short name for rules. Example: use <Code>org</Code> from claim{" "}
          <Code>custom:org_id</Code>.
        </p>
        {policy.attributeSchema.map((m, i) => (
          <div key={i} className="flex items-end gap-2">
            <div className="flex-1 space-y-1">
              <Label htmlFor={`claim-name-${i}`}>Short name (in rules)</Label>
              <Input
                id={`claim-name-${i}`}
                placeholder="org"
                value={m.name}
                onChange={(e) => setPolicy(set_mapping(policy, i, { name: e.target.value }))}
              />
            </div>
            <div className="flex-1 space-y-1">
              <Label htmlFor={`claim-claim-${i}`}>Token claim</Label>
              <Input
                id={`claim-claim-${i}`}
                placeholder="custom:org_id"
                value={m.claim}
                onChange={(e) => setPolicy(set_mapping(policy, i, { claim: e.target.value }))}
              />
            </div>
            <Button
              variant="ghost"
              size="icon"
              aria-label="remove claim mapping"
              onClick={() => setPolicy(remove_mapping(policy, i))}
            >
              <X className="h-4 w-4" />
            </Button>
          </div>
        ))}
        <Button variant="outline" size="sm" onClick={() => setPolicy(add_mapping(policy))}>
          <Plus className="h-4 w-4" /> Add claim mapping
        </Button>
      </section>

      <section className="space-y-3">
        <StepHeading step="Step 2" title="Who is allowed?" />
        <p className="text-sm text-muted-foreground">
          Write <b>allow</b> rules in plain English shape: <i>Allow these actions on this table when …</i>. If nothing
          matches, the call is denied (<Code>403</Code>) — same deny-default model as OPA.
        </p>

        {policy.rules.length === 0 ? (
          <div className="space-y-2 rounded-md border border-dashed p-4 text-sm">
            <p>No rules yet — every request is rejected until you add one. Start from a template:</p>
            <div className="flex flex-wrap gap-2">
              <Button variant="outline" size="sm" onClick={() => template("signed_in")}>
                Any signed-in user (read)
              </Button>
              <Button variant="outline" size="sm" onClick={() => template("role_admin")}>
                Role = admin (full)
              </Button>
              <Button variant="outline" size="sm" onClick={() => template("org_match")}>
                Org claim matches
              </Button>
            </div>
          </div>
        ) : null}

        {policy.rules.map((rule, ruleIndex) => (
          <Card key={rule.id} className="space-y-4 p-4" data-rule={ruleIndex + 1}>
            <div className="flex items-center justify-between">
              <div className="font-medium">Allow when…</div>
              <Button
                variant="ghost"
                size="icon"
                aria-label="remove rule"
                onClick={() => setPolicy(remove_rule(policy, rule.id))}
              >
                <Trash2 className="h-4 w-4" />
              </Button>
            </div>

            {!rule_has_conditions(rule) ? (
              <Notice tone={rule.public ? "muted" : "destructive"}>
                <p>
                  This rule has <b>no conditions</b>, so it allows{" "}
                  <b>every caller — including people who aren&apos;t signed in</b>. Add a condition below, or mark it
                  public on purpose.
                  {rule.public ? null : " Until then it stops generation."}
                </p>
                <label className="mt-2 flex items-center gap-2">
                  <Checkbox
                    aria-label="this endpoint is intentionally public"
                    checked={rule.public === true}
                    onCheckedChange={(v) => change(rule.id, (r) => set_public(r, v === true))}
                  />
                  <span>
                    This endpoint is <b>intentionally public</b> — no sign-in required.
                  </span>
                </label>
              </Notice>
            ) : null}

            <div className="space-y-1">
              <Label>Allow these actions</Label>
              <div className="flex flex-wrap gap-2">
                {ACTIONS.map((a) => {
                  const on = rule.action.includes(a.value);
                  return (
                    <Button
                      key={a.value}
                      size="sm"
                      variant={on ? "default" : "outline"}
                      aria-pressed={on}
                      onClick={() => change(rule.id, (r) => toggle_action(r, a.value))}
                    >
                      {a.label}
                    </Button>
                  );
                })}
              </div>
            </div>

            <div className="space-y-1">
              <Label>On table</Label>
              <Select
                value={tables.includes(rule.resource.table[0] ?? "") ? rule.resource.table[0] : ""}
                onValueChange={(t) => change(rule.id, (r) => set_rule_table(r, t))}
              >
                <SelectTrigger className="w-64" aria-label="On table">
                  <SelectValue placeholder="Select table" />
                </SelectTrigger>
                <SelectContent>
                  {choices.map(([t, label]) => (
                    <SelectItem key={t} value={t}>
                      {label}
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
            </div>

            <div className="space-y-2">
              <Label>Only if (all must match)</Label>
              {rule.conditions.map((c, i) => {
                const offered = operands.some((o) => o.value === c.attr);
                return (
                  <div key={i} className="flex flex-wrap items-center gap-2">
                    <Select
                      value={offered ? c.attr : ""}
                      onValueChange={(attr) =>
                        change(rule.id, (r) => choose_operand(r, i, attr, policy.attributeSchema))
                      }
                    >
                      <SelectTrigger className="w-48" aria-label="What to check">
                        <SelectValue placeholder="What to check" />
                      </SelectTrigger>
                      <SelectContent>
                        {operands.map((o) => (
                          <SelectItem key={o.value} value={o.value}>
                            {o.label}
                          </SelectItem>
                        ))}
                      </SelectContent>
                    </Select>
                    <Select value={c.op} onValueChange={(op) => change(rule.id, (r) => set_condition(r, i, { op }))}>
                      <SelectTrigger className="w-36" aria-label="operator">
                        <SelectValue />
                      </SelectTrigger>
                      <SelectContent>
                        {OPERATORS.map((o) => (
                          <SelectItem key={o.value} value={o.value}>
                            {o.label}
                          </SelectItem>
                        ))}
                      </SelectContent>
                    </Select>
                    <ConditionValue
                      op={c.op}
                      value={c.value}
                      onChange={(value) => change(rule.id, (r) => set_condition(r, i, { value }))}
                    />
                    <Button
                      variant="ghost"
                      size="icon"
                      aria-label="remove condition"
                      onClick={() => change(rule.id, (r) => remove_condition(r, i))}
                    >
                      <X className="h-4 w-4" />
                    </Button>
                  </div>
                );
              })}
              <Button variant="outline" size="sm" onClick={() => change(rule.id, add_condition)}>
                <Plus className="h-4 w-4" /> Add condition
              </Button>
            </div>
          </Card>
        ))}

        <div className="flex flex-wrap gap-2">
          <Button variant="outline" size="sm" onClick={() => setPolicy(add_rule(policy, selectedTables))}>
            <Plus className="h-4 w-4" /> Add allow rule
          </Button>
          {policy.rules.length > 0 ? (
            <>
              <Button variant="ghost" size="sm" onClick={() => template("role_admin")}>
                + Admin template
              </Button>
              <Button variant="ghost" size="sm" onClick={() => template("org_match")}>
                + Org template
              </Button>
            </>
          ) : null}
        </div>
      </section>
    </div>
  );
}

/** Keeps the typed text while focused, so "a, " under "in" is not re-joined under the cursor. */
function ConditionValue({
  op,
  value,
  onChange,
}: {
  op: string;
  value: string | string[];
  onChange: (value: string | string[]) => void;
}) {
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <Input
      className="w-56"
      aria-label="value"
      placeholder={is_list_operator(op) ? "a, b, c" : "value"}
      value={typed ?? condition_value_text(value)}
      onBlur={() => setTyped(null)}
      onChange={(e) => {
        setTyped(e.target.value);
        onChange(condition_value_from_text(op, e.target.value));
      }}
    />
  );
}
