import { lazy, Suspense } from "react";
import type { RouteObject } from "react-router";

const GrpcTesterPage = lazy(() => import("./grpc/GrpcTesterPage"));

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
];
