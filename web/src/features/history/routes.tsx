import type { RouteObject } from "react-router";
import type { ServerTabComponent } from "./detail_tabs";
import { HistoryDetailPage } from "./HistoryDetailPage";
import { HistoryPage } from "./HistoryPage";

/** The history list and a generation's detail, whose Server tab the servers screen gives. */
export function history_routes(serverTab: ServerTabComponent): RouteObject[] {
  return [
    { path: "history", element: <HistoryPage /> },
    { path: "history/:generationId", element: <HistoryDetailPage serverTab={serverTab} /> },
  ];
}
