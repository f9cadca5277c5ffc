import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import type { RouteObject } from "react-router";

const page = (Page: LazyExoticComponent<ComponentType>) => (
  <Suspense fallback={<div className="p-6 text-sm text-muted-foreground">Loading...</div>}>
    <Page />
  </Suspense>
);

const SwaggerDoc = lazy(() => import("./SwaggerDoc"));
const SoapWsdlDoc = lazy(() => import("./SoapWsdlDoc"));
const GraphQLDoc = lazy(() => import("./GraphQLDoc"));
const GrpcProtoDoc = lazy(() => import("./GrpcProtoDoc"));
const McpRlsDoc = lazy(() => import("./McpRlsDoc"));
const McpDoc = lazy(() => import("./McpDoc"));

/** The documentation pages (docs/...), loaded on demand. The fixed docs/mcp/rls wins over a table name. */
export const docs_routes: RouteObject[] = [
  { path: "docs/rest/:tableName", element: page(SwaggerDoc) },
  { path: "docs/soap/:tableName", element: page(SoapWsdlDoc) },
  { path: "docs/graphql/:tableName", element: page(GraphQLDoc) },
  { path: "docs/grpc/:tableName", element: page(GrpcProtoDoc) },
  { path: "docs/mcp/rls", element: page(McpRlsDoc) },
  { path: "docs/mcp/:tableName", element: page(McpDoc) },
];
