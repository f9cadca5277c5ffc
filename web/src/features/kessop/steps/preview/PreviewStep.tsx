import { default_api_type } from "@/lib/api_styles";
import { build_connection_params, engine_display_name } from "@/lib/wizard/engine_catalog";
import { api_base_name, type WizardState } from "@/lib/wizard/wizard_state";
import { PreviewPanel } from "@/widgets/preview/PreviewPanel";
import { mcp_bundle_name } from "@/widgets/preview/preview_values";
import { RunningServerConflictDialog } from "@/widgets/preview/RunningServerConflictDialog";
import { usePreviewServer } from "@/widgets/preview/usePreviewServer";

export interface PreviewStepProps {
  state: WizardState;
  connectionStatus: string;
  ensureConnected: () => boolean;
}

/** The generated bundle as a local server: start it, read its documentation, try it. */
export function PreviewStep({ state: w, connectionStatus, ensureConnected }: PreviewStepProps) {
  const apiType = w.selectedApiType ?? default_api_type;
  const baseName = api_base_name(w.selectedTables, w.bundleName);
  const engine = w.selectedDb ?? "";
  const preview = usePreviewServer({
    apiType,
    apiBaseName: baseName,
    generationId: w.result?.generation_id,
    ensureConnected,
    conflictInputs: () => ({
      db_kind: engine,
      db_host: w.dbConfig.host,
      db_name: w.dbConfig.database,
      tables: w.selectedTables,
      api_type: apiType,
    }),
    // The live connection, password included: it goes to the server's environment only.
    startDbConfig: () => ({ database_type: engine, ...build_connection_params(engine, w.dbConfig) }),
    displayName: () => w.bundleName || baseName,
  });
  const firstTable = w.selectedTables[0] ?? "";
  const s = preview.state;
  return (
    <>
      <PreviewPanel
        apiType={apiType}
        apiLabel={`${apiType.toUpperCase()} · ${engine_display_name(engine)} · ${baseName}`}
        generationId={s.generationId}
        serverRunning={s.serverRunning}
        serverPort={s.serverPort}
        publicPort={s.publicPort}
        exposureMode={s.exposureMode}
        lanIp={s.lanIp}
        sourcePath={typeof w.result?.source_path === "string" ? w.result.source_path : undefined}
        docTableName={firstTable.includes(".") ? firstTable.slice(firstTable.indexOf(".") + 1) : firstTable || baseName}
        fieldMappingByTable={w.fieldMappingByTable}
        connectionStatus={connectionStatus}
        bundleName={mcp_bundle_name(w.bundleName, w.result?.api_name)}
        dbConfig={w.dbConfig}
        onStartServer={() => void preview.onStartServer()}
        onStopServer={() => void preview.onStopServer()}
        onExposureChange={preview.onExposureChange}
      />
      <RunningServerConflictDialog
        result={preview.conflict}
        onAction={(a) => void preview.onConflictAction(a)}
        onClose={preview.onConflictClose}
      />
    </>
  );
}
