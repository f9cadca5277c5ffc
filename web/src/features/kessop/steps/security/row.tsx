import { backend } from "@/backend/client";
import type { WizardPage, WizardStep } from "../../wizard_flow";
import { policy_request_part } from "./policy_generation";
import { SecurityPolicyStep } from "./SecurityPolicyStep";

function SecurityView({ page }: { page: WizardPage }) {
  const w = page.state;
  return (
    <SecurityPolicyStep
      selectedTables={w.selectedTables}
      availableTables={page.tables.available}
      selectedApiType={w.selectedApiType}
      tableMode={w.tableMode}
      mcpConfig={w.mcpConfig}
      abacPolicy={w.abacPolicy}
      onMcpConfigChange={(u) => page.setGuarded({ mcpConfig: typeof u === "function" ? u(w.mcpConfig) : u })}
      onAbacPolicyChange={(u) => page.setGuarded({ abacPolicy: typeof u === "function" ? u(w.abacPolicy) : u })}
      loadWorkspaceDefault={() => backend.policyFoundation.get()}
      saveWorkspaceDefault={(attributeSchema) => backend.policyFoundation.save({ attributeSchema })}
    />
  );
}

export const security_step: WizardStep = {
  id: "security",
  label: "Security & Policy",
  component: SecurityView,
  request_part: policy_request_part,
};
