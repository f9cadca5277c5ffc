import { ArrowRight, Loader2 } from "lucide-react";
import { useEffect } from "react";
import { toast } from "sonner";
import { ConnectionForm } from "@/widgets/connection/ConnectionForm";
import { DroppedTablesNote } from "../tables/DroppedTablesNote";
import type { WizardPage, WizardStep } from "../../wizard_flow";
import { CONNECTED_TOAST } from "./connection_sequence";
import { ReconnectBanner } from "./ReconnectBanner";

function ConnectionView({ page }: { page: WizardPage }) {
  const { state: w, connection: c } = page;
  // What the connect said belongs to this step; left over, it would cover the next steps' bar.
  useEffect(() => () => void toast.dismiss(CONNECTED_TOAST), []);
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
        onSchemasChange={page.tables.changeSchemas}
        schemaNote={<DroppedTablesNote tables={page.tables.dropped} />}
        onAcknowledge={(insecureAck) => page.setState({ insecureAck })}
      />
    </div>
  );
}

export const connection_step: WizardStep = {
  id: "connection",
  label: "Configuration",
  component: ConnectionView,
  blocked_by: (s, c) => {
    if (c.connectionStatus !== "success") return "Validate the connection to continue.";
    if (s.selectedSchemas.length === 0) return "Pick at least one schema to continue.";
    if (c.validation?.sslModeUsed === "disable" && s.insecureAck === null)
      return "Acknowledge the unencrypted connection to continue.";
    return null;
  },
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
