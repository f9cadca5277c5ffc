import { lazy, Suspense, type ReactNode } from "react";
import type { ApiType } from "@/lib/api_styles";
import { first_table } from "./panel_helpers";
import { GrpcDocs, McpDocs, SoapDocs } from "./SourcePanels";

// Each style's documentation panels, one row per style of the catalogue (the page's tests and the
// catalogue test hold it to the catalogue): the history shows a record's documents, the preview
// adds what talks to the running server.

const RestDocs = lazy(() => import("./RestDocs"));
const GraphqlDocs = lazy(() => import("./GraphqlDocs"));
// The preview loads the source panels only when shown; the history needs them at once.
const SourcePanels = () => import("./SourcePanels");
const LazySoapDocs = lazy(() => SourcePanels().then((m) => ({ default: m.SoapDocs })));
const LazyGrpcDocs = lazy(() => SourcePanels().then((m) => ({ default: m.GrpcDocs })));
const LazyMcpDocs = lazy(() => SourcePanels().then((m) => ({ default: m.McpDocs })));
const GrpcTester = lazy(() => import("@/widgets/grpc_tester/GrpcTester"));
const McpInspector = lazy(() => import("@/widgets/mcp/McpInspector").then((m) => ({ default: m.McpInspector })));

export interface TestCompleted {
  status: "success" | "error";
  apiType: string;
}

/** What a history record's panel reads. */
export interface HistoryDocs {
  generationId?: string;
  localPath?: string;
  tableSelections: string;
  loading: ReactNode;
}

/** What a preview panel reads: the generation, its running server and the page's test state. */
export interface PreviewDocs {
  generationId?: string;
  sourcePath?: string;
  tableName: string;
  livePort: number | null;
  /** Where the server is reached (the LAN address when exposed there) and its shown port. */
  host: string;
  port: number | null;
  /** `http://host:port`, "" while there is no port. */
  baseUrl: string;
  bundleName: string;
  dbPassword: string;
  mcpToken: string | null;
  fallback: ReactNode;
  onTestCompleted?(result: TestCompleted): void;
}

export interface StylePanels {
  history(d: HistoryDocs): ReactNode;
  preview(d: PreviewDocs): ReactNode;
}

export const style_panels: Record<ApiType, StylePanels> = {
  rest: {
    history: (d) => (
      <Suspense fallback={d.loading}>
        <RestDocs generationId={d.generationId} localPath={d.localPath} tableName={first_table(d.tableSelections)} />
      </Suspense>
    ),
    preview: (d) => (
      <RestDocs generationId={d.generationId} localPath={d.sourcePath} tableName={d.tableName} livePort={d.livePort} />
    ),
  },
  graphql: {
    history: (d) => (
      <Suspense fallback={d.loading}>
        <GraphqlDocs generationId={d.generationId} />
      </Suspense>
    ),
    // Side by side only on wide windows: at the default size a half-width GraphiQL or tester
    // leaves its editors too narrow to read.
    preview: (d) => (
      <div className="grid gap-4 2xl:grid-cols-2">
        <div className="min-w-0">
          <Suspense fallback={d.fallback}>
            <GraphqlDocs generationId={d.generationId} />
          </Suspense>
        </div>
        {d.livePort !== null ? (
          <iframe title="GraphiQL" src={`${d.baseUrl}/graphql`} className="h-[40rem] w-full rounded-md border" />
        ) : (
          <div className="text-sm text-muted-foreground">GraphiQL needs a running preview server.</div>
        )}
      </div>
    ),
  },
  soap: {
    history: (d) => <SoapDocs generationId={d.generationId} localPath={d.localPath} />,
    preview: (d) => <LazySoapDocs generationId={d.generationId} localPath={d.sourcePath} />,
  },
  grpc: {
    history: (d) => <GrpcDocs generationId={d.generationId} localPath={d.localPath} />,
    preview: (d) => (
      <div className="grid gap-4 2xl:grid-cols-2">
        <div className="min-w-0">
          <Suspense fallback={d.fallback}>
            <LazyGrpcDocs generationId={d.generationId} localPath={d.sourcePath} />
          </Suspense>
        </div>
        {d.livePort !== null ? (
          <div className="h-[40rem]">
            <Suspense fallback={<div className="text-sm text-muted-foreground">Loading tester…</div>}>
              <GrpcTester
                mode="embedded"
                targetUrl={`${d.host}:${d.port}`}
                onTestCompleted={(r) => d.onTestCompleted?.({ status: r.status, apiType: "grpc" })}
              />
            </Suspense>
          </div>
        ) : (
          <div className="text-sm text-muted-foreground">Start the preview server to use the gRPC tester.</div>
        )}
      </div>
    ),
  },
  mcp: {
    history: (d) => <McpDocs localPath={d.localPath} />,
    preview: (d) => (
      <div className="space-y-4">
        <LazyMcpDocs localPath={d.sourcePath} />
        {d.sourcePath ? (
          <McpInspector
            bundleDir={d.sourcePath}
            bundleName={d.bundleName}
            dbPassword={d.dbPassword}
            token={d.mcpToken}
            onTestCompleted={d.onTestCompleted}
          />
        ) : null}
      </div>
    ),
  },
};
