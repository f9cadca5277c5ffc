import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import type { RouteObject } from "react-router";
import { api_type_ids, type ApiType } from "@/lib/api_styles";

const page = (Page: LazyExoticComponent<ComponentType>) => (
  <Suspense fallback={<div className="p-6 text-sm text-muted-foreground">Loading...</div>}>
    <Page />
  </Suspense>
);

// One documentation page per style, at docs/<style>/:tableName, keyed by every style of the
// catalogue (the page's tests and the catalogue test hold it to the catalogue).
export const style_pages: Record<ApiType, LazyExoticComponent<ComponentType>> = {
  rest: lazy(() => import("./SwaggerDoc")),
  soap: lazy(() => import("./SoapWsdlDoc")),
  graphql: lazy(() => import("./GraphQLDoc")),
  grpc: lazy(() => import("./GrpcProtoDoc")),
  mcp: lazy(() => import("./McpDoc")),
};
const McpRlsDoc = lazy(() => import("./McpRlsDoc"));

/** The documentation pages (docs/...), loaded on demand. The fixed docs/mcp/rls wins over a table name. */
export const docs_routes: RouteObject[] = [
  { path: "docs/mcp/rls", element: page(McpRlsDoc) },
  ...api_type_ids.flatMap((id) => {
    const Page = style_pages[id];
    return Page ? [{ path: `docs/${id}/:tableName`, element: page(Page) }] : [];
  }),
];
