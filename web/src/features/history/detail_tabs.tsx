import { lazy, Suspense, type ComponentType } from "react";
import { CodeBrowser } from "@/widgets/docs_panels/CodeBrowser";
import { GenerationDocs } from "@/widgets/docs_panels/GenerationDocs";
import type { HistoryRecord } from "./history_helpers";

const LogTerminal = lazy(() => import("@/widgets/log_terminal/LogTerminal").then((m) => ({ default: m.LogTerminal })));

export interface DetailTab {
  value: string;
  label: string;
  Component: ComponentType<{ record: HistoryRecord }>;
}

function Logs({ record }: { record: HistoryRecord }) {
  if (!record.generationId) return null;
  return (
    <Suspense fallback={<p className="text-sm text-muted-foreground">Loading…</p>}>
      <LogTerminal record={{ generationId: record.generationId }} />
    </Suspense>
  );
}

// GraphiQL and Swagger UI lay out panes of their own: on a narrow window the panel scrolls
// sideways rather than squeezing their controls out of their boxes.
function Docs({ record }: { record: HistoryRecord }) {
  return (
    <div className="overflow-x-auto">
      <div className="min-w-[48rem]">
        <GenerationDocs record={record} />
      </div>
    </div>
  );
}

/** The server controls of one generation; the servers screen supplies them through the app. */
export type ServerTabRecord = { generationId: string; [key: string]: unknown };
export type ServerTabComponent = ComponentType<{ record: ServerTabRecord }>;

/** The detail page's tabs after Overview, each given the record. */
export function detail_tabs(ServerTab: ServerTabComponent): DetailTab[] {
  const Server = ({ record }: { record: HistoryRecord }) => {
    if (!record.generationId) return null;
    const r: ServerTabRecord = { ...record, generationId: record.generationId };
    return <ServerTab record={r} />;
  };
  return [
    { value: "docs", label: "Docs", Component: Docs },
    { value: "code", label: "Code", Component: CodeBrowser },
    { value: "logs", label: "Logs", Component: Logs },
    { value: "server", label: "Server", Component: Server },
  ];
}
