import type { ComponentType } from "react";
import type { HistoryRecord } from "./history_helpers";

export interface DetailTab {
  value: string;
  label: string;
  Component: ComponentType<{ record: HistoryRecord }>;
}

function NotYet({ what }: { what: string }) {
  return <p className="text-sm text-muted-foreground">{what} for this generation are not available in this build.</p>;
}

/** The detail page's tabs after Overview, each given the record. */
export const detail_tabs: DetailTab[] = [
  { value: "docs", label: "Docs", Component: () => <NotYet what="Documentation panels" /> },
  { value: "code", label: "Code", Component: () => <NotYet what="Code views" /> },
  { value: "logs", label: "Logs", Component: () => <NotYet what="Server logs" /> },
  { value: "server", label: "Server", Component: () => <NotYet what="Server controls" /> },
];
