// The documentation of gRPC, SOAP and MCP bundles: their files as the bundle holds them.
import { useEffect, useState } from "react";
import { backend } from "@/backend/client";
import { useServers } from "@/lib/servers/servers_store";
import { grpcurl_lines } from "./grpcurl_example";
import { content_of, entries_of, message_of } from "./panel_helpers";
import { sample_envelope, sample_token_hint, type SoapBundleConfig } from "./soap_sample";

function useListedPort(generationId: string | undefined): number | null {
  const { servers } = useServers();
  const entry = generationId ? servers.find((s) => s.generation_id === generationId) : undefined;
  return entry && typeof entry.port === "number" ? entry.port : null;
}

const box = "rounded border bg-muted/40 p-3 font-mono text-xs";

export function GrpcDocs({ generationId, localPath }: { generationId?: string; localPath?: string }) {
  const port = useListedPort(generationId);
  const [files, setFiles] = useState<{ name: string; content: string }[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setFiles([]);
    setError(null);
    if (!localPath) return;
    (async () => {
      const protos = entries_of(await backend.fs.listDir({ path: localPath })).filter((e) => e.name.endsWith(".proto"));
      return Promise.all(
        protos.map(async (e) => ({
          name: e.name,
          content: content_of(await backend.fs.readTextFile({ path: e.path })),
        })),
      );
    })().then(
      (f) => current && setFiles(f),
      (e: unknown) => current && setError(message_of(e)),
    );
    return () => {
      current = false;
    };
  }, [localPath]);
  if (error) return <p className="text-sm text-destructive">{error}</p>;
  if (files.length === 0) return <p className="text-sm text-muted-foreground">No .proto files found.</p>;
  return (
    <div className="space-y-3" data-testid="grpc-docs">
      {port !== null ? (
        <div className={box}>
          <p className="mb-1 font-sans font-medium">grpcurl example (server on port {port}):</p>
          <pre className="overflow-x-auto" data-testid="grpcurl-example">
            {grpcurl_lines(files, port).join("\n")}
          </pre>
        </div>
      ) : null}
      {files.map((f) => (
        <details key={f.name} open>
          <summary className="cursor-pointer text-sm font-medium">{f.name}</summary>
          <pre className={`${box} mt-1 overflow-auto`}>{f.content}</pre>
        </details>
      ))}
    </div>
  );
}

export function SoapDocs({ generationId, localPath }: { generationId?: string; localPath?: string }) {
  const port = useListedPort(generationId);
  const [wsdl, setWsdl] = useState<string | null>(null);
  const [config, setConfig] = useState<SoapBundleConfig | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setWsdl(null);
    setConfig(null);
    setError(null);
    if (!localPath) return;
    (async () => {
      const entries = entries_of(await backend.fs.listDir({ path: localPath }));
      const entry = entries.find((e) => e.name.endsWith(".wsdl"));
      if (!entry) throw new Error("No .wsdl file found");
      const text = content_of(await backend.fs.readTextFile({ path: entry.path }));
      // The access rules decide which operation the sample can show; a bundle without them has none.
      const configEntry = entries.find((e) => e.name === "api_config.json");
      let cfg: SoapBundleConfig | null = null;
      if (configEntry) {
        try {
          cfg = JSON.parse(content_of(await backend.fs.readTextFile({ path: configEntry.path }))) as SoapBundleConfig;
        } catch {
          cfg = null;
        }
      }
      return { text, cfg };
    })().then(
      ({ text, cfg }) => {
        if (!current) return;
        setWsdl(text);
        setConfig(cfg);
      },
      (e: unknown) => current && setError(message_of(e)),
    );
    return () => {
      current = false;
    };
  }, [localPath]);
  if (error) return <p className="text-sm text-destructive">{error}</p>;
  if (wsdl === null) return <p className="text-sm text-muted-foreground">Loading WSDL…</p>;
  return (
    <div className="space-y-3" data-testid="soap-docs">
      {port !== null ? (
        <div className={box}>
          <p className="font-sans font-medium">SOAP endpoint:</p>
          <p>http://127.0.0.1:{port}/soap</p>
          <p className="mt-2 font-sans font-medium">Sample envelope:</p>
          <pre data-testid="soap-sample">{sample_envelope(wsdl, config)}</pre>
          {sample_token_hint(wsdl, config) ? (
            <p className="mt-2 font-sans text-muted-foreground" data-testid="soap-sample-token">
              {sample_token_hint(wsdl, config)}
            </p>
          ) : null}
        </div>
      ) : null}
      <details open>
        <summary className="cursor-pointer text-sm font-medium">WSDL contents</summary>
        <pre className={`${box} mt-1 max-h-[32rem] overflow-auto`}>{wsdl}</pre>
      </details>
    </div>
  );
}

interface McpTool {
  name: string;
  description?: string;
  inputSchema?: unknown;
  input_schema?: unknown;
}

export function McpDocs({ localPath }: { localPath?: string }) {
  const [tools, setTools] = useState<McpTool[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    setTools([]);
    setError(null);
    if (!localPath) return;
    backend.fs.readTextFile({ path: `${localPath}/mcp_manifest.json` }).then(
      (r) => {
        if (!current) return;
        try {
          const manifest = JSON.parse(content_of(r)) as { tools?: unknown };
          setTools(Array.isArray(manifest.tools) ? (manifest.tools as McpTool[]) : []);
        } catch (e) {
          setError(`No manifest found: ${message_of(e)}`);
        }
      },
      (e: unknown) => current && setError(`No manifest found: ${message_of(e)}`),
    );
    return () => {
      current = false;
    };
  }, [localPath]);
  if (error) return <p className="text-sm text-destructive">{error}</p>;
  return (
    <div className="space-y-3" data-testid="mcp-docs">
      <div className={box}>
        <p className="font-sans">MCP servers communicate over stdio.</p>
        <p className="font-sans">
          Run with: <code>python -m {"<your_module>"}</code>
        </p>
      </div>
      {tools.length === 0 ? <p className="text-sm text-muted-foreground">No tools defined.</p> : null}
      {tools.map((t) => {
        // The stand-in writes the schema as input_schema; MCP itself names it inputSchema.
        const schema = t.inputSchema ?? t.input_schema;
        return (
          <details key={t.name}>
            <summary className="cursor-pointer font-mono text-sm">{t.name}</summary>
            {t.description ? <p className="mt-1 text-sm">{t.description}</p> : null}
            {schema !== undefined ? (
              <pre className={`${box} mt-1 overflow-auto`}>{JSON.stringify(schema, null, 2)}</pre>
            ) : null}
          </details>
        );
      })}
    </div>
  );
}
