import { RefreshCw } from "lucide-react";
import { bare_name, shared_bare_names, shared_name_text } from "@/lib/wizard/wizard_state";
import { Button } from "@/ui/Button";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "@/ui/Tooltip";
import type { WizardPage, WizardStep } from "../../wizard_flow";
import { empty_columns_text, tables_without_columns } from "./data_source";
import { DroppedTablesNote } from "./DroppedTablesNote";
import { tables_request_part } from "./table_request";
import { DataSourceStep } from "./DataSourceStep";
import { useSchemasWithTables } from "./useSchemasWithTables";

/** Each table of a pair that shares a bare name, with its reason: the later one, where it was just picked, in full. */
export function conflicts(shared: [string, string][]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const pair of shared) {
    out[pair[0]] ??= `Shares the name ${bare_name(pair[0])} with ${pair[1]}: untick one of them.`;
    out[pair[1]] = `${shared_name_text(pair)}.`;
  }
  return out;
}

function TablesView({ page }: { page: WizardPage }) {
  const { state: w, tables: t } = page;
  const engine = w.selectedDb;
  const empty =
    !!engine &&
    w.tableMode === "tables" &&
    !t.loading &&
    t.available.length === 0 &&
    w.selectedSchemas.length > 0 &&
    page.connection.connectionStatus === "success";
  const elsewhere = useSchemasWithTables(empty, w.selectedSchemas);
  if (!engine) return null;
  const emptyChoices = tables_without_columns(w);
  const shared = w.tableMode === "tables" ? shared_bare_names(w.selectedTables) : [];
  return (
    <div className="space-y-3">
      {w.tableMode === "tables" ? <DroppedTablesNote tables={t.dropped} /> : null}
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
        conflicts={conflicts(shared)}
        schemasWithTables={empty ? elsewhere : []}
        onAddSchema={(schema) =>
          page.setGuarded({
            selectedSchemas: w.selectedSchemas.includes(schema) ? w.selectedSchemas : [...w.selectedSchemas, schema],
          })
        }
      />
      {emptyChoices.length > 0 ? (
        <p className="text-sm text-amber-700" data-testid="empty-columns">
          {empty_columns_text(emptyChoices, w.selectedTables)}
        </p>
      ) : null}
    </div>
  );
}

export const tables_step: WizardStep = {
  id: "tables",
  label: "Select Tables",
  component: TablesView,
  // An empty column choice would expose every column once sent on; tables sharing a bare name
  // cannot be told apart in what is sent.
  blocked_by: (s) => {
    if (s.tableMode === "query") return s.customQuery.trim() === "" ? "Enter a query to continue." : null;
    if (s.selectedTables.length === 0) return "Select at least one table to continue.";
    const pair = shared_bare_names(s.selectedTables)[0];
    if (pair) return `${shared_name_text(pair)}.`;
    const empty = tables_without_columns(s);
    return empty.length > 0 ? empty_columns_text(empty, s.selectedTables) : null;
  },
  // A custom query is read through the open connection.
  before_next: (page) => page.state.tableMode !== "query" || page.ensureConnected(),
  request_part: tables_request_part,
};
