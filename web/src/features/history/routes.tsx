import type { RouteObject } from "react-router";
import { HistoryDetailPage } from "./HistoryDetailPage";
import { HistoryPage } from "./HistoryPage";

/** The history list and a generation's detail. */
export const history_routes: RouteObject[] = [
  { path: "history", element: <HistoryPage /> },
  { path: "history/:generationId", element: <HistoryDetailPage /> },
];
