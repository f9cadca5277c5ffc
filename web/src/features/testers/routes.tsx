import type { RouteObject } from "react-router";

/** The gRPC and GraphQL testers, loaded on demand. */
export const testers_routes: RouteObject[] = [];
