import { lazy, Suspense } from "react";
import type { RouteObject } from "react-router";

const GrpcTesterPage = lazy(() => import("./grpc/GrpcTesterPage"));
const GraphqlTesterPage = lazy(() => import("./graphql/GraphqlTesterPage"));

/** The gRPC and GraphQL testers, loaded on demand. */
export const testers_routes: RouteObject[] = [
  {
    path: "grpc-tester",
    element: (
      <Suspense fallback={<p className="p-6 text-sm text-muted-foreground">Loading…</p>}>
        <GrpcTesterPage />
      </Suspense>
    ),
  },
  {
    path: "graphql-tester",
    element: (
      <Suspense fallback={<p className="p-6 text-sm text-muted-foreground">Loading…</p>}>
        <GraphqlTesterPage />
      </Suspense>
    ),
  },
];
