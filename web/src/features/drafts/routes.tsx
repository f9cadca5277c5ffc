import type { RouteObject } from "react-router";

/** The index redirect, drafts and trash. */
export const drafts_routes: RouteObject[] = [];
