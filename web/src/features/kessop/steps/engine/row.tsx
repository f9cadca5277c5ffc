import { EnginePicker } from "@/widgets/connection/EnginePicker";
import type { WizardPage, WizardStep } from "../../wizard_flow";

function EngineView({ page }: { page: WizardPage }) {
  return <EnginePicker selected={page.state.selectedDb} onPick={page.pickEngine} />;
}

export const engine_step: WizardStep = {
  id: "engine",
  label: "Select Database",
  component: EngineView,
  blocked_by: (s) => (s.selectedDb ? null : "Pick a database engine to continue."),
};
