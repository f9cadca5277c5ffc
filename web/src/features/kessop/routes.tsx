import type { RouteObject } from "react-router";

/** The wizard: kessop and dashboard. */
export const kessop_routes: RouteObject[] = [];
