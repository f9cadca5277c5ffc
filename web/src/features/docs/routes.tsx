import type { RouteObject } from "react-router";

/** The documentation pages (docs/...), loaded on demand. */
export const docs_routes: RouteObject[] = [];
