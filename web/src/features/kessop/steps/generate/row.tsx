import { ArrowRight, Code2, Loader2 } from "lucide-react";
import { api_base_name, shared_bare_names, shared_name_text } from "@/lib/wizard/wizard_state";
import type { WizardPage, WizardStep } from "../../wizard_flow";
import { GenerateStep } from "./GenerateStep";

function GenerateView({ page }: { page: WizardPage }) {
  const w = page.state;
  return (
    <GenerateStep
      state={w}
      setState={page.setState}
      generation={page.generation}
      setGeneration={page.setGeneration}
      generationRequest={page.generationRequest}
      connectionStatus={page.connection.connectionStatus}
      validation={page.connection.validation}
      apiBaseName={api_base_name(w.selectedTables, w.bundleName)}
      ensureConnected={page.ensureConnected}
      registerGenerate={page.registerGenerate}
      goToStep={page.goTo}
      onBundleNameChange={(bundleName) => page.setState({ bundleName, bundleNameDirty: true })}
    />
  );
}

export const generate_step: WizardStep = {
  id: "generate",
  label: "Generate",
  component: GenerateView,
  // Generate stays off while two selected tables share a bare name.
  blocked_by: (s) => {
    const pair = s.generated || s.tableMode === "query" ? undefined : shared_bare_names(s.selectedTables)[0];
    return pair ? `${shared_name_text(pair)}.` : null;
  },
  next_label: (page) => {
    if (page.generation.generating) {
      return (
        <>
          <Loader2 className="h-4 w-4 animate-spin" /> Generating...
        </>
      );
    }
    if (page.state.generated) {
      return (
        <>
          Next: Preview <ArrowRight className="h-4 w-4" />
        </>
      );
    }
    return (
      <>
        <Code2 className="h-4 w-4" /> Generate Code
      </>
    );
  },
  // Next generates first and stays; once a generation is current it moves on.
  before_next: async (page) => {
    if (page.state.generated) return true;
    await page.generate();
    return false;
  },
};
