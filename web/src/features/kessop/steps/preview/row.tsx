import { Card, CardContent } from "@/ui/Card";
import type { WizardPage, WizardStep } from "../../wizard_flow";
import { PreviewStep } from "./PreviewStep";

function PreviewView({ page }: { page: WizardPage }) {
  return page.state.generated ? (
    <PreviewStep
      state={page.state}
      connectionStatus={page.connection.connectionStatus}
      ensureConnected={page.ensureConnected}
    />
  ) : (
    <Card>
      <CardContent className="p-6 text-sm text-muted-foreground">
        Complete the Generate step first to enable preview.
      </CardContent>
    </Card>
  );
}

export const preview_step: WizardStep = {
  id: "preview",
  label: "Preview",
  component: PreviewView,
  needs_generation: true,
};
