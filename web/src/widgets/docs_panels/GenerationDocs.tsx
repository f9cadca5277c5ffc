import { lazy, Suspense } from "react";
import { first_table } from "./panel_helpers";
import { GrpcDocs, McpDocs, SoapDocs } from "./SourcePanels";

const RestDocs = lazy(() => import("./RestDocs"));
const GraphqlDocs = lazy(() => import("./GraphqlDocs"));

export interface DocsRecord {
  generationId?: string;
  localPath: string | null;
  tableSelections: string;
  generatorType?: string;
}

/** The documentation panel of a history record's API type. */
export function GenerationDocs({ record }: { record: DocsRecord }) {
  const common = { generationId: record.generationId, localPath: record.localPath ?? undefined };
  const loading = <p className="text-sm text-muted-foreground">Loading…</p>;
  switch (record.generatorType) {
    case "rest":
      return (
        <Suspense fallback={loading}>
          <RestDocs {...common} tableName={first_table(record.tableSelections)} />
        </Suspense>
      );
    case "graphql":
      return (
        <Suspense fallback={loading}>
          <GraphqlDocs generationId={record.generationId} />
        </Suspense>
      );
    case "grpc":
      return <GrpcDocs {...common} />;
    case "soap":
      return <SoapDocs {...common} />;
    case "mcp":
      return <McpDocs localPath={common.localPath} />;
    default:
      return <p className="text-sm text-muted-foreground">No docs available for this API type.</p>;
  }
}
