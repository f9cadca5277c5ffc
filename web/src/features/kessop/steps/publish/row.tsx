import type { WizardPage, WizardStep } from "../../wizard_flow";
import { PublishStep } from "./PublishStep";

function PublishView({ page }: { page: WizardPage }) {
  return (
    <PublishStep
      state={page.state}
      generation={page.generation}
      activeDraftId={page.activeDraftId}
      publishDraftId={page.publishDraftId}
      onExit={() => page.goTo("preview")}
      onStateChange={page.setPublishLock}
    />
  );
}

export const publish_step: WizardStep = {
  id: "publish",
  label: "Publish",
  component: PublishView,
  needs_generation: true,
  held_by_publish_lock: true,
};
