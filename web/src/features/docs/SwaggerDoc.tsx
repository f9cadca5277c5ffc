import { useEffect, useMemo, useState } from "react";
import { useParams } from "react-router";
import SwaggerUI from "swagger-ui-react";
import "swagger-ui-react/swagger-ui.css";
import { backend } from "@/backend/client";
import { ApiError } from "@/backend/errors";
import { running_for_table } from "@/lib/servers/server_entry";
import { useServers } from "@/lib/servers/servers_store";
import { DocHeader, DocPage } from "./DocHeader";
import { proxy_fetch, with_server_address } from "@/widgets/docs_panels/swagger_proxy";

export interface SwaggerDocProps {
  tableName?: string;
  embedded?: boolean;
  /** The server to try requests against; by default the running REST server of the table. */
  generationId?: string;
}

function failure_text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof ApiError) return e.code;
  if (e instanceof Error) return e.message;
  return String(e);
}

export default function SwaggerDoc({ tableName: given, embedded, generationId }: SwaggerDocProps) {
  const params = useParams();
  const tableName = given ?? params.tableName ?? "";
  const [spec, setSpec] = useState<object | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const { servers } = useServers();
  const entry = generationId
    ? servers.find((s) => s.generation_id === generationId)
    : running_for_table(servers, tableName, "rest");
  const target = generationId ?? entry?.generation_id ?? null;
  const port = typeof entry?.port === "number" ? entry.port : null;
  // A new object only when the document or the port changes: Swagger UI reloads on a new spec.
  const shown = useMemo(() => (spec ? with_server_address(spec, port) : null), [spec, port]);

  useEffect(() => {
    if (!tableName) return;
    setLoading(true);
    setError(null);
    backend.kessop.swaggerSpec(tableName).then(
      (doc) => {
        setSpec((doc ?? {}) as object);
        setLoading(false);
      },
      (e: unknown) => {
        setError(failure_text(e) || "Failed to load swagger spec");
        setLoading(false);
      },
    );
  }, [tableName]);

  const requestInterceptor = useMemo(() => {
    const fetcher = proxy_fetch(target, `No REST preview server is running for ${tableName}.`);
    return (req: Record<string, unknown>) => {
      req.userFetch = fetcher;
      return req;
    };
  }, [target, tableName]);

  return (
    <DocPage embedded={embedded}>
      {embedded ? null : <DocHeader title="REST API Documentation —" name={tableName} badge="REST" running />}
      {loading ? (
        <div className="text-sm text-muted-foreground">Loading Swagger specification...</div>
      ) : error ? (
        <div className="text-sm text-destructive">{error}</div>
      ) : shown ? (
        <div className="rounded-lg border bg-white" data-testid="swagger-doc" data-proxy-target={target ?? ""}>
          <SwaggerUI spec={shown} requestInterceptor={requestInterceptor} />
        </div>
      ) : null}
    </DocPage>
  );
}
