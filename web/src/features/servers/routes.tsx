import type { RouteObject } from "react-router";

/** The servers page. */
export const servers_routes: RouteObject[] = [];
