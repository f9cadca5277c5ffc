import type { RouteObject } from "react-router";

/**
 * The pages rendered in the frame's main area. Each screen adds its own route here; a path that
 * no route matches shows the frame with an empty main area.
 */
export const page_routes: RouteObject[] = [];
