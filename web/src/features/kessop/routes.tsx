import { lazy, Suspense } from "react";
import type { RouteObject } from "react-router";

// The wizard loads with its route, keeping its modules out of the first page load.
const KessopPage = lazy(async () => ({ default: (await import("./KessopPage")).KessopPage }));

const wizard = (
  <Suspense fallback={<div className="p-6 text-sm text-muted-foreground">Loading…</div>}>
    <KessopPage />
  </Suspense>
);

/** The wizard: kessop and dashboard. */
export const kessop_routes: RouteObject[] = [
  { path: "kessop", element: wizard },
  { path: "dashboard", element: wizard },
];
