import { Info, Shield, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/ui/Button";
import { Card } from "@/ui/Card";
import { Checkbox } from "@/ui/Checkbox";
import { cn } from "@/ui/cn";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/ui/Tabs";
import { AccessRulesEditor } from "./AccessRulesEditor";
import { MaskingTab } from "./MaskingTab";
import { Notice } from "./Notice";
import { access_rules_available } from "./policy_generation";
import type { ClaimMapping } from "./policy_model";
import type { SecurityPolicyStepProps } from "../../wizard_flow";

type Tab = "rules" | "masking" | "distribution";
type SaveStatus = "idle" | "saved" | "error";

const complete = (m: ClaimMapping) => m.name.trim() !== "" && m.claim.trim() !== "";

function workspace_default_list(reply: unknown): ClaimMapping[] {
  const list = (reply as { attributeSchema?: unknown } | null)?.attributeSchema;
  return Array.isArray(list) ? (list as ClaimMapping[]) : [];
}

export function SecurityPolicyStep(props: SecurityPolicyStepProps) {
  const { abacPolicy: policy, mcpConfig: config, selectedApiType: apiType, tableMode } = props;
  const { onAbacPolicyChange, onMcpConfigChange, loadWorkspaceDefault, saveWorkspaceDefault } = props;
  const available = access_rules_available(apiType, tableMode);
  const effective = policy.enabled && available;
  const [tab, setTab] = useState<Tab>("masking");
  const [saving, setSaving] = useState(false);
  const [saveStatus, setSaveStatus] = useState<SaveStatus>("idle");

  // The latest record, so an answer that arrives later checks what the user has now.
  const latest = useRef(policy);
  latest.current = policy;
  const change = useRef(onAbacPolicyChange);
  change.current = onAbacPolicyChange;
  const load = useRef(loadWorkspaceDefault);

  useEffect(() => {
    if (latest.current.attributeSchema.length > 0) return;
    let shown = true;
    load.current().then(
      (reply) => {
        const list = workspace_default_list(reply);
        if (!shown || list.length === 0 || latest.current.attributeSchema.length > 0) return;
        change.current({ ...latest.current, attributeSchema: list });
      },
      () => undefined,
    );
    return () => {
      shown = false;
    };
  }, []);

  const toggle = (on: boolean) => {
    if (!available) return;
    onAbacPolicyChange({ ...policy, enabled: on });
    if (on) setTab("rules");
    else if (tab !== "masking") setTab("masking");
  };

  const saveDefault = () => {
    setSaving(true);
    setSaveStatus("idle");
    saveWorkspaceDefault(policy.attributeSchema.filter(complete))
      .then(
        () => setSaveStatus("saved"),
        () => setSaveStatus("error"),
      )
      .finally(() => setSaving(false));
  };

  const anyMask = config.perTable.some((e) => e.maskedColumns.length > 0);
  const shownType = (apiType ?? "").toUpperCase();
  const tabs: { id: Tab; title: string; subtitle: string; disabled: boolean }[] = [
    { id: "rules", title: "Access Rules", subtitle: "Claims + who is allowed", disabled: !effective },
    { id: "masking", title: "Column Masking", subtitle: "Hide columns in responses", disabled: false },
    { id: "distribution", title: "Distribution", subtitle: "How policy ships with the API", disabled: !effective },
  ];

  return (
    <div className="space-y-5">
      <div>
        <h2 className="flex items-center gap-2 text-xl font-semibold">
          <Shield className="h-5 w-5" /> Security &amp; Policy
        </h2>
        <p className="text-sm text-muted-foreground">
          Decide who can call your API and which columns stay hidden. Leave access rules off for an open API (default).
        </p>
      </div>

      <label className={cn("flex items-start gap-3 rounded-md border p-4", !available && "opacity-50")}>
        <Checkbox
          aria-label="Enable ABAC"
          className="mt-0.5"
          checked={effective}
          disabled={!available}
          onCheckedChange={(v) => toggle(v === true)}
        />
        <span>
          <span className="block font-medium">Require signed-in callers with access rules</span>
          <span className="block text-sm text-muted-foreground">
            Like a policy engine (OPA/Cedar style): you write <b>allow</b> rules from login-token claims (AWS, GCP,
            Azure, Auth0…). Everything else is denied.
          </span>
        </span>
      </label>

      {effective ? (
        <>
          <div className="grid gap-3 md:grid-cols-3">
            {[
              ["1", "Map login claims", "Tell us which token fields matter (org, role, dept…)."],
              ["2", "Write allow rules", "Who can list / read / create / update / delete which tables."],
              ["3", "Hide sensitive columns", "Optional masks — only apply after a caller is allowed in."],
            ].map(([n, title, text]) => (
              <Card key={n} className="p-3">
                <div className="text-xs font-semibold text-muted-foreground">{n}</div>
                <div className="font-medium">{title}</div>
                <div className="text-sm text-muted-foreground">{text}</div>
              </Card>
            ))}
          </div>
          <Notice icon={<Info className="h-4 w-4" />}>
            Start in <b>Access Rules</b> (steps 1–2). Use <b>Column Masking</b> only to hide fields from callers who are
            already allowed — masks never grant access by themselves.
          </Notice>
          {policy.rules.length === 0 && anyMask ? (
            <Notice tone="warning" icon={<TriangleAlert className="h-4 w-4" />}>
              You&apos;ve set column masks but <b>no allow rule</b> — every request is currently denied (403) and masks
              never run. Add an allow rule in <b>Access Rules</b>.
            </Notice>
          ) : null}
        </>
      ) : null}

      {tableMode === "query" ? (
        <Notice tone="muted">
          Access rules are unavailable for custom-query data sources — they need a known table/column schema. Switch to
          table selection to author a policy.
        </Notice>
      ) : apiType && !available ? (
        <Notice tone="muted">
          Access rules are not available for <b>{shownType}</b> APIs yet — generated {shownType} artifacts carry no
          enforcement, so generation would refuse a policy for them. REST, SOAP, GraphQL, gRPC and MCP all enforce
          access rules and masks. Choose one of those to author a policy.
        </Notice>
      ) : null}

      {effective ? (
        <div className="flex items-center justify-between gap-4 rounded-md border p-4">
          <div>
            <div className="font-medium">Save claim mappings as workspace default</div>
            <div className="text-sm text-muted-foreground">
              Reuse the same login-claim → attribute map on future APIs. Rules and masks stay per-API.
            </div>
          </div>
          <div className="flex items-center gap-3">
            {saveStatus === "saved" ? <span className="text-sm text-emerald-700">Saved</span> : null}
            {saveStatus === "error" ? (
              <span role="alert" className="text-sm text-destructive">
                Save failed
              </span>
            ) : null}
            <Button variant="outline" size="sm" disabled={saving} onClick={saveDefault}>
              {saving ? "Saving…" : "Save as workspace default"}
            </Button>
          </div>
        </div>
      ) : null}

      <Tabs value={tab} onValueChange={(v) => setTab(v as Tab)}>
        <TabsList className="h-auto">
          {tabs.map((t) => (
            <TabsTrigger key={t.id} value={t.id} disabled={t.disabled} className="flex-col items-start">
              <span>{t.title}</span>
              <span className="text-xs font-normal text-muted-foreground">{t.subtitle}</span>
            </TabsTrigger>
          ))}
        </TabsList>
        <TabsContent value="rules" className="space-y-4 pt-2">
          <p className="text-sm text-muted-foreground">
            Same idea as OPA or Cedar: <b>deny by default</b>, then write simple <b>allow</b> rules from the
            caller&apos;s login token. Two steps — map claims, then say who can do what.
          </p>
          <AccessRulesEditor policy={policy} setPolicy={onAbacPolicyChange} selectedTables={props.selectedTables} />
        </TabsContent>
        <TabsContent value="masking" className="pt-2">
          <MaskingTab
            config={config}
            setConfig={onMcpConfigChange}
            availableTables={props.availableTables}
            apiType={apiType}
            rulesEffective={effective}
          />
        </TabsContent>
        <TabsContent value="distribution" className="space-y-2 pt-2 text-sm">
          <h3 className="font-semibold"> How policy ships</h3>
          <p>
            Your rules are <em>baked into the generated API</em> — no separate policy server to run. Callers are checked
            when the API starts.
          </p>
          <p>
            To change who can access what later, update the rules here and regenerate. Live push of policy without
            redeploy is planned.
          </p>
        </TabsContent>
      </Tabs>
    </div>
  );
}
