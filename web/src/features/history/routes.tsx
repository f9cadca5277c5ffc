import type { RouteObject } from "react-router";

/** The history list and a generation's detail. */
export const history_routes: RouteObject[] = [];
