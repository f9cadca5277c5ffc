import { Database, History, Loader2, WifiOff } from "lucide-react";
import { useCallback, useState } from "react";
import { Link } from "react-router";
import { show_error_toast } from "@/backend/error_toast";
import { Button } from "@/ui/Button";
import { PageLayout } from "@/ui/PageLayout";
import { has_history_filters, INITIAL_QUERY, showing_text, type HistoryQuery } from "./history_helpers";
import { HistoryFilters } from "./HistoryFilters";
import { HistoryTable } from "./HistoryTable";
import { useHistoryActions, useHistoryList, useHistoryStatus } from "./hooks";
import { LoadFailure } from "./LoadFailure";
import { useRunningPorts } from "./running_ports";
import { SyncStatusChip } from "./SyncStatusChip";

function EmptyBox({ children }: { children: React.ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-2 rounded-lg border border-dashed p-10 text-center text-sm">
      {children}
    </div>
  );
}

export function HistoryPage() {
  const [query, setQuery] = useState<HistoryQuery>(INITIAL_QUERY);
  const { data, loading, error, reload } = useHistoryList(query);
  const { status } = useHistoryStatus();
  const reloadList = useCallback(() => void reload(), [reload]);
  const actions = useHistoryActions(reloadList);
  const runningPorts = useRunningPorts();

  const sync = () => {
    actions.sync().then(
      (r) => {
        if (!r.ok) console.info("history sync exchanged nothing");
      },
      (e: unknown) => show_error_toast(e, "Sync failed"),
    );
  };

  const rows = data?.items ?? [];
  let body: React.ReactNode;
  if (loading && rows.length === 0) {
    body = (
      <div className="flex items-center gap-2 p-6 text-sm text-muted-foreground">
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> Loading history…
      </div>
    );
  } else if (error && !loading) {
    // The last good rows stay visible below the failure; none are made up.
    body = (
      <div className="space-y-4">
        <LoadFailure error={error} title="Couldn't load the history" onRetry={reloadList} />
        {rows.length > 0 ? <HistoryTable records={rows} runningPorts={runningPorts} /> : null}
      </div>
    );
  } else if (loading) {
    body = null;
  } else if (rows.length > 0) {
    body = (
      <>
        <HistoryTable records={rows} runningPorts={runningPorts} />
        <p className="mt-2 text-right text-xs text-muted-foreground">
          {showing_text(rows.length, data?.total ?? null)}
        </p>
      </>
    );
  } else if (has_history_filters(query)) {
    body = (
      <EmptyBox>
        <History className="h-8 w-8 text-muted-foreground" aria-hidden />
        <p className="font-medium">No matches</p>
        <p className="text-muted-foreground">Try clearing your filters or search term.</p>
        <Button variant="outline" size="sm" onClick={() => setQuery(INITIAL_QUERY)}>
          Clear filters
        </Button>
      </EmptyBox>
    );
  } else {
    body = (
      <EmptyBox>
        <Database className="h-8 w-8 text-muted-foreground" aria-hidden />
        <p className="font-medium">No generations yet</p>
        <p className="max-w-md text-muted-foreground">
          Head to Kessop to connect a database and generate your first API. Every generation lands here automatically.
        </p>
        <Button asChild size="sm">
          <Link to="/kessop">Open Kessop</Link>
        </Button>
      </EmptyBox>
    );
  }

  return (
    <PageLayout
      title={
        <span className="inline-flex items-center gap-2">
          <History className="h-6 w-6" aria-hidden /> Generation history
        </span>
      }
      description="Every API you've generated on this desktop. Click a row for details, run, or delete."
      actions={<SyncStatusChip status={status} />}
    >
      {status && !status.online && status.signed_in ? (
        <div className="mb-4 flex items-center gap-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
          <WifiOff className="h-4 w-4" aria-hidden />
          <span className="flex-1">Offline mode — showing local history only.</span>
          <Button variant="outline" size="sm" onClick={sync} disabled={actions.busy}>
            Try reconnect
          </Button>
        </div>
      ) : null}
      <HistoryFilters query={query} onChange={setQuery} onResync={sync} busy={actions.busy} />
      {body}
    </PageLayout>
  );
}
