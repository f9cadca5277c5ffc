import type { RouteObject } from "react-router";

/** The cloud pickup landing and run pages. */
export const pickup_routes: RouteObject[] = [];
