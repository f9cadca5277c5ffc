import { useEffect, useMemo, useState } from "react";
import { useParams } from "react-router";
import { ApiError } from "@/backend/errors";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/ui/Tabs";
import { detail_tabs, type ServerTabComponent } from "./detail_tabs";
import type { HistoryRecord } from "./history_helpers";
import { history_service } from "./history_service";
import { HistoryInfoCard } from "./HistoryInfoCard";

function load_error_text(e: unknown): string {
  const text = e instanceof ApiError ? e.code : e instanceof Error ? e.message : "";
  return text || "Failed to load record";
}

export function HistoryDetailPage({ serverTab }: { serverTab: ServerTabComponent }) {
  const { generationId } = useParams();
  const tabs = useMemo(() => detail_tabs(serverTab), [serverTab]);
  const [record, setRecord] = useState<HistoryRecord | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tab, setTab] = useState("overview");

  useEffect(() => {
    if (!generationId) return;
    // An answer for an id the page has left is dropped.
    let current = true;
    setRecord(null);
    setError(null);
    history_service.get(generationId).then(
      (r) => current && setRecord(r),
      (e: unknown) => current && setError(load_error_text(e)),
    );
    return () => {
      current = false;
    };
  }, [generationId]);

  if (error) return <p className="p-6 text-sm text-destructive">{error}</p>;
  if (!record) return <p className="p-6 text-sm text-muted-foreground">Loading…</p>;

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="border-b px-6 py-4">
        <h1 className="text-2xl font-semibold">{record.displayName ?? record.generationId}</h1>
        <p className="text-sm text-muted-foreground">
          {(record.generatorType ?? "").toUpperCase()} · {record.dbKind} · {record.status}
        </p>
      </div>
      <Tabs value={tab} onValueChange={setTab} className="flex min-h-0 flex-1 flex-col px-6 pt-3">
        <TabsList className="self-start">
          <TabsTrigger value="overview">Overview</TabsTrigger>
          {tabs.map((t) => (
            <TabsTrigger key={t.value} value={t.value}>
              {t.label}
            </TabsTrigger>
          ))}
        </TabsList>
        {/* Only the chosen tab is mounted, so a log tail starts each time its tab opens. */}
        <TabsContent value="overview" className="min-h-0 flex-1 overflow-auto p-4">
          <HistoryInfoCard record={record} />
        </TabsContent>
        {tabs.map(({ value, Component }) => (
          <TabsContent key={value} value={value} className="min-h-0 flex-1 overflow-auto py-4">
            {tab === value ? <Component record={record} /> : null}
          </TabsContent>
        ))}
      </Tabs>
    </div>
  );
}
