import type { RouteObject } from "react-router";
import { DraftsPage } from "./DraftsPage";
import { IndexRedirect } from "./IndexRedirect";
import { TrashPage } from "./TrashPage";

/** The index redirect, drafts and trash. */
export const drafts_routes: RouteObject[] = [
  { index: true, element: <IndexRedirect /> },
  { path: "index.html", element: <IndexRedirect /> },
  { path: "drafts", element: <DraftsPage /> },
  { path: "drafts/trash", element: <TrashPage /> },
];
