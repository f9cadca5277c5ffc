import { sanitize_db_config } from "@/lib/draftSanitize";
import type { WizardState } from "@/lib/wizard/wizard_state";
import type { FileRecord } from "./publish_model";
import { PublishDialog } from "./PublishDialog";
import type { GenerationPageState, PublishLockState } from "../../wizard_flow";

export interface PublishStepProps {
  state: WizardState;
  generation: GenerationPageState;
  /** The draft the page saves into; the cloud draft carries its id so both stay one record. */
  activeDraftId: string | null;
  /** The id fixed when the page opened, used while no draft is active. */
  publishDraftId: string;
  onExit: () => void;
  onStateChange: (s: PublishLockState) => void;
}

/** What the wizard state hands the publish dialog; the connection only as a draft may keep it. */
export function publish_wizard_state(s: WizardState): Record<string, unknown> {
  return {
    selectedDb: s.selectedDb,
    dbConfig: sanitize_db_config(s.selectedDb, s.dbConfig),
    selectedSchemas: s.selectedSchemas,
    tableMode: s.tableMode,
    selectedTables: s.selectedTables,
    selectedApiType: s.selectedApiType,
    selectedLanguage: s.selectedLanguage,
    bundleName: s.bundleName,
    customQuery: s.customQuery,
    mcpConfig: s.mcpConfig,
    deploymentTarget: "desktop",
  };
}

export function PublishStep({
  state,
  generation,
  activeDraftId,
  publishDraftId,
  onExit,
  onStateChange,
}: PublishStepProps) {
  if (!state.generated) return null;
  return (
    <PublishDialog
      artifactZip={generation.artifactBytes}
      artifactPath={state.result?.artifact_path}
      files={generation.files as FileRecord[]}
      apiType={state.selectedApiType ?? ""}
      language={state.selectedLanguage}
      selectedDb={state.selectedDb ?? ""}
      deploymentTarget="desktop"
      tables={state.selectedTables}
      bundleName={state.bundleName === "" ? null : state.bundleName}
      draftId={activeDraftId ?? publishDraftId}
      wizardState={publish_wizard_state(state)}
      onExit={onExit}
      onStateChange={onStateChange}
    />
  );
}
