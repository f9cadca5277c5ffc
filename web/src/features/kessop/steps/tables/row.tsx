import { RefreshCw } from "lucide-react";
import { bare_name } from "@/lib/wizard/wizard_state";
import { Button } from "@/ui/Button";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "@/ui/Tooltip";
import type { WizardPage, WizardStep } from "../../wizard_flow";
import { tables_without_columns } from "./data_source";
import { DataSourceStep } from "./DataSourceStep";

function TablesView({ page }: { page: WizardPage }) {
  const { state: w, tables: t } = page;
  const engine = w.selectedDb;
  if (!engine) return null;
  const emptyChoices = tables_without_columns(w);
  return (
    <div className="space-y-3">
      {w.tableMode === "tables" ? (
        <div className="flex justify-end">
          <TooltipProvider>
            <Tooltip>
              <TooltipTrigger asChild>
                <Button
                  variant="ghost"
                  size="sm"
                  disabled={t.loading || page.connection.connectionStatus !== "success"}
                  onClick={t.refresh}
                >
                  <RefreshCw className={t.loading ? "h-4 w-4 animate-spin" : "h-4 w-4"} /> Refresh
                </Button>
              </TooltipTrigger>
              <TooltipContent>Re-introspect tables (bypass schema cache)</TooltipContent>
            </Tooltip>
          </TooltipProvider>
        </div>
      ) : null}
      <DataSourceStep
        engine={engine}
        tableMode={w.tableMode}
        selectedTables={w.selectedTables}
        customQuery={w.customQuery}
        availableTables={t.available}
        tablesLoading={t.loading}
        selectedSchemas={w.selectedSchemas}
        selectedColumnsByTable={w.selectedColumnsByTable}
        onTableModeChange={(tableMode) => page.setState({ tableMode })}
        onToggleTable={t.toggle}
        onCustomQueryChange={(customQuery) => page.setGuarded({ customQuery })}
        onColumnsChange={t.changeColumns}
        onColumnsLoaded={t.columnsLoaded}
      />
      {emptyChoices.length > 0 ? (
        <p className="text-sm text-amber-700" data-testid="empty-columns">
          Choose at least one column for {emptyChoices.map(bare_name).join(", ")}, or "All" to expose every column.
        </p>
      ) : null}
    </div>
  );
}

export const tables_step: WizardStep = {
  id: "tables",
  label: "Select Tables",
  component: TablesView,
  // An empty column choice would expose every column once sent on.
  can_advance: (s) =>
    (s.tableMode === "query" ? s.customQuery.trim() !== "" : s.selectedTables.length > 0) &&
    tables_without_columns(s).length === 0,
  // A custom query is read through the open connection.
  before_next: (page) => page.state.tableMode !== "query" || page.ensureConnected(),
};
