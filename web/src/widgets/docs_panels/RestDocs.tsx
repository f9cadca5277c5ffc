import { useEffect, useMemo, useRef, useState } from "react";
import SwaggerUI from "swagger-ui-react";
import "swagger-ui-react/swagger-ui.css";
import { backend } from "@/backend/client";
import { useServers } from "@/lib/servers/servers_store";
import { download_text } from "@/lib/download";
import { Button } from "@/ui/Button";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "@/ui/Dialog";
import { proxy_path, to_response, with_server_address, type FetchInit, type ProxyReply } from "./swagger_proxy";
import { content_of, filter_headers, message_of, request_header_map } from "./panel_helpers";
import { toYaml } from "./to_yaml";

export { toYaml };

export interface RestDocsProps {
  generationId?: string;
  localPath?: string;
  tableName?: string;
  livePort?: number | null;
}

const NO_SERVER = "No preview server registry entry. Stop and start the preview server, then try again.";
const json_headers = { "content-type": "application/json" };

function parse_document(text: string): object | null {
  try {
    const v: unknown = JSON.parse(text);
    return typeof v === "object" && v !== null ? (v as object) : null;
  } catch {
    return null;
  }
}

/**
 * The generation's own document: from its running server, else its bundle's file; a document
 * synthesised for the table name only when the bundle has none.
 */
async function load_document(p: RestDocsProps, running: boolean): Promise<{ doc: object } | { error: string }> {
  if (running && p.generationId) {
    try {
      const r = (await backend.servers.proxyRequest({
        generationId: p.generationId,
        method: "GET",
        path: "/openapi.json",
        headers: {},
        body: null,
      })) as ProxyReply;
      const doc = r.status >= 200 && r.status < 300 && r.body ? parse_document(r.body) : null;
      if (doc) return { doc };
    } catch {
      // The next source is tried.
    }
  }
  if (p.localPath) {
    try {
      const doc = parse_document(content_of(await backend.fs.readTextFile({ path: `${p.localPath}/openapi.json` })));
      if (doc) return { doc };
    } catch (e) {
      if (!p.tableName) return { error: `Could not load openapi.json: ${message_of(e)}` };
    }
  }
  if (p.tableName) {
    try {
      return { doc: ((await backend.kessop.swaggerSpec(p.tableName)) ?? {}) as object };
    } catch (e) {
      return { error: `Could not synthesize OpenAPI spec: ${message_of(e)}` };
    }
  }
  return { error: "No spec — generate first" };
}

/**
 * Swagger UI's fetch for "Try it out": the request goes to the generation's running server through
 * the program (never fetched here, whatever its method); without one it answers 503 itself.
 */
export function try_it_fetch(generationId: string | undefined) {
  return async (url: string, init: FetchInit = {}): Promise<Response> => {
    if (!generationId)
      return to_response({ status: 503, headers: json_headers, body: JSON.stringify({ error: NO_SERVER }) });
    const body =
      init.body === undefined || init.body === null
        ? null
        : typeof init.body === "string"
          ? init.body
          : JSON.stringify(init.body);
    try {
      const r = (await backend.servers.proxyRequest({
        generationId,
        method: init.method ?? "GET",
        path: proxy_path(url),
        headers: request_header_map(init.headers),
        body,
      })) as ProxyReply;
      return to_response({ ...r, headers: filter_headers(r.headers) });
    } catch (e) {
      return to_response({
        status: 502,
        headers: json_headers,
        body: JSON.stringify({ error: `Proxy failed: ${message_of(e)}` }),
      });
    }
  };
}

export function RestDocs({ generationId, localPath, tableName, livePort }: RestDocsProps) {
  const { servers } = useServers();
  const entry = generationId !== undefined ? servers.find((s) => s.generation_id === generationId) : undefined;
  const running = livePort != null || entry !== undefined;
  const port = livePort ?? (typeof entry?.port === "number" ? entry.port : null);
  const [doc, setDoc] = useState<object | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [yamlOpen, setYamlOpen] = useState(false);
  const latest = useRef(0);

  useEffect(() => {
    const seq = ++latest.current;
    setDoc(null);
    setError(null);
    void load_document({ generationId, localPath, tableName }, running).then((r) => {
      if (seq !== latest.current) return;
      if ("doc" in r) setDoc(r.doc);
      else setError(r.error);
    });
  }, [generationId, localPath, tableName, running]);
  useEffect(() => () => void ++latest.current, []);

  // Every "Try it out" request is answered through the program by the generation's own server.
  const requestInterceptor = useMemo(() => {
    const fetcher = try_it_fetch(running ? generationId : undefined);
    return (req: Record<string, unknown>) => {
      req.userFetch = fetcher;
      return req;
    };
  }, [running, generationId]);

  // A new object only when the document or the port changes: Swagger UI reloads on a new spec.
  const shown = useMemo(() => (doc ? with_server_address(doc, port) : null), [doc, port]);

  if (error) return <p className="text-sm text-destructive">{error}</p>;
  if (!doc || !shown) return <p className="text-sm text-muted-foreground">Loading spec…</p>;
  const yaml = toYaml(doc);
  return (
    <div className="space-y-3" data-testid="rest-docs">
      <div className="flex flex-wrap items-center justify-between gap-2 text-sm text-muted-foreground">
        <span>
          {running
            ? "Expand an endpoint and use Try it out to call the live preview."
            : "Start the preview server to enable Try it out."}
        </span>
        <Button variant="outline" size="sm" onClick={() => setYamlOpen(true)}>
          OpenAPI YAML
        </Button>
      </div>
      {!running ? (
        <p className="rounded border border-amber-300 bg-amber-50 p-2 text-sm text-amber-900">
          Preview server is not running — responses won't reach your database until you start it.
        </p>
      ) : null}
      <div className="kessop-preview-docs rounded border bg-white">
        <SwaggerUI
          spec={shown}
          docExpansion="list"
          defaultModelsExpandDepth={0}
          defaultModelExpandDepth={1}
          requestInterceptor={requestInterceptor}
        />
      </div>
      <Dialog open={yamlOpen} onOpenChange={setYamlOpen}>
        <DialogContent className="max-w-3xl">
          <DialogHeader>
            <DialogTitle>OpenAPI YAML</DialogTitle>
          </DialogHeader>
          <pre className="max-h-[60vh] overflow-auto rounded bg-muted p-3 font-mono text-xs">{yaml}</pre>
          <Button onClick={() => download_text(`${tableName || "openapi"}.yaml`, yaml, "application/yaml")}>
            Download
          </Button>
        </DialogContent>
      </Dialog>
    </div>
  );
}

export default RestDocs;
