import { ArrowRight, Loader2 } from "lucide-react";
import { ConnectionForm } from "@/widgets/connection/ConnectionForm";
import type { WizardPage, WizardStep } from "../../wizard_flow";
import { ReconnectBanner } from "./ReconnectBanner";

function ConnectionView({ page }: { page: WizardPage }) {
  const { state: w, connection: c } = page;
  const engine = w.selectedDb;
  if (!engine) return null;
  return (
    <div className="space-y-4">
      {page.activeDraftId && c.connectionStatus !== "success" && w.dbConfig.host ? (
        <ReconnectBanner
          engine={engine}
          host={w.dbConfig.host ?? ""}
          port={w.dbConfig.port ?? ""}
          database={w.dbConfig.database ?? ""}
          username={w.dbConfig.username ?? ""}
          onReconnect={c.openReconnect}
        />
      ) : null}
      <ConnectionForm
        engine={engine}
        dbConfig={w.dbConfig}
        connectionStatus={c.connectionStatus}
        validation={c.validation}
        availableSchemas={c.availableSchemas}
        schemasLoading={c.schemasLoading}
        selectedSchemas={w.selectedSchemas}
        insecureAck={w.insecureAck}
        onConfigChange={c.onConfigChange}
        onValidate={c.connect}
        onSchemasChange={(selectedSchemas) => page.setGuarded({ selectedSchemas })}
        onAcknowledge={(insecureAck) => page.setState({ insecureAck })}
      />
    </div>
  );
}

export const connection_step: WizardStep = {
  id: "connection",
  label: "Configuration",
  component: ConnectionView,
  can_advance: (s, c) =>
    c.connectionStatus === "success" &&
    s.selectedSchemas.length > 0 &&
    (c.validation?.sslModeUsed !== "disable" || s.insecureAck !== null),
  next_label: (page) =>
    page.tables.loading ? (
      <>
        <Loader2 className="h-4 w-4 animate-spin" /> Loading tables...
      </>
    ) : (
      <>
        Continue <ArrowRight className="h-4 w-4" />
      </>
    ),
};
