import { Copy, Globe, Laptop, Loader2 } from "lucide-react";
import { Suspense, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { api_style, is_api_type } from "@/lib/api_styles";
import { Button } from "@/ui/Button";
import { Card, CardContent } from "@/ui/Card";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "@/ui/Tooltip";
import { style_panels, type TestCompleted } from "@/widgets/docs_panels/style_panels";
import { McpClientConfigCard } from "@/widgets/mcp/McpClientConfigCard";
import { ExposureToggle } from "./ExposureToggle";
import { LanQrPopover } from "./LanQrPopover";
import { docs_ready, preview_urls, shown_port, type ExposureMode } from "./preview_values";
import { PreviewTokenCard } from "./PreviewTokenCard";
import { ServerStatusPill } from "./ServerStatusPill";

export interface PreviewDbConfig {
  host?: string;
  port?: string | number;
  username?: string;
  database?: string;
  password?: string;
}

export type { TestCompleted };

export interface PreviewPanelProps {
  apiType: string;
  apiLabel: string;
  generationId?: string;
  serverRunning: boolean;
  serverPort: number | null;
  publicPort: number | null;
  exposureMode: ExposureMode;
  lanIp: string | null;
  sourcePath?: string;
  docTableName: string;
  fieldMappingByTable?: unknown;
  connectionStatus: "idle" | "testing" | "success" | "error" | string;
  bundleName: string;
  dbConfig: PreviewDbConfig;
  onStartServer(): void;
  onStopServer(): void;
  onExposureChange(mode: ExposureMode, publicPort: number | null, lanIp?: string | null): void;
  onTestCompleted?(result: TestCompleted): void;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="space-y-3">
      <h3 className="text-sm font-semibold">{title}</h3>
      {children}
    </section>
  );
}

function StartButton({ connectionStatus, onStart }: { connectionStatus: string; onStart(): void }) {
  const ready = connectionStatus === "success";
  const button = (
    <Button disabled={!ready} onClick={onStart}>
      {connectionStatus === "testing" ? (
        <>
          <Loader2 className="mr-2 h-4 w-4 animate-spin" /> Validating connection…
        </>
      ) : (
        "Start preview server"
      )}
    </Button>
  );
  if (ready) return button;
  return (
    <TooltipProvider>
      <Tooltip>
        <TooltipTrigger asChild>
          <span tabIndex={0}>{button}</span>
        </TooltipTrigger>
        <TooltipContent>Reconnect the database first — Start enables once the connection is confirmed.</TooltipContent>
      </Tooltip>
    </TooltipProvider>
  );
}

export function PreviewPanel(p: PreviewPanelProps) {
  const urls = preview_urls(p);
  const port = shown_port(p);
  // A bundle without a server of its own is run by its client (the MCP one by an MCP client).
  const isMcp = api_style(p.apiType)?.server === false;
  // The MCP inspector calls tools itself, so it takes the test token the card makes.
  const [mcpToken, setMcpToken] = useState<string | null>(null);
  const ready = docs_ready(p.apiType, p.serverRunning, p.sourcePath);
  const livePort = p.serverRunning ? port : null;
  const docFallback = <div className="text-sm text-muted-foreground">Loading documentation…</div>;

  const copy = () => {
    void navigator.clipboard?.writeText(urls.displayUrl).then(
      () => toast.success("URL copied"),
      () => undefined,
    );
  };

  const panels = is_api_type(p.apiType) ? style_panels[p.apiType] : undefined;
  const docs = ready
    ? panels
      ? panels.preview({
          generationId: p.generationId,
          sourcePath: p.sourcePath,
          tableName: p.docTableName,
          livePort,
          host: urls.host,
          port,
          baseUrl: urls.baseUrl,
          bundleName: p.bundleName,
          dbPassword: p.dbConfig.password ?? "",
          mcpToken,
          fallback: docFallback,
          onTestCompleted: p.onTestCompleted,
        })
      : null
    : null;

  return (
    <Card data-testid="preview-panel">
      <CardContent className="space-y-6 p-6">
        <div className="flex items-start justify-between gap-4">
          <div className="min-w-0">
            <h2 className="text-lg font-semibold">Preview</h2>
            <div className="truncate font-mono text-xs text-muted-foreground">{p.apiLabel}</div>
          </div>
          {p.serverRunning && port !== null ? <ServerStatusPill serverRunning serverPort={port} /> : null}
        </div>

        <Section title={isMcp ? "MCP bundle" : "Preview server"}>
          {isMcp ? (
            p.sourcePath ? (
              <McpClientConfigCard
                bundleDir={p.sourcePath}
                bundleName={p.bundleName}
                dbConfig={{
                  host: p.dbConfig.host,
                  port: p.dbConfig.port,
                  user: p.dbConfig.username,
                  database: p.dbConfig.database,
                  password: p.dbConfig.password,
                }}
              />
            ) : (
              <div className="text-sm text-muted-foreground">Generate an MCP bundle first to see client config.</div>
            )
          ) : !p.serverRunning ? (
            <div className="space-y-3">
              <p className="text-sm text-muted-foreground">
                Start a local preview to open interactive docs and try endpoints before publishing.
              </p>
              <StartButton connectionStatus={p.connectionStatus} onStart={p.onStartServer} />
            </div>
          ) : (
            <div className="flex flex-wrap items-center gap-3">
              {p.serverPort !== null && p.generationId ? (
                <ExposureToggle
                  serverKey={p.generationId}
                  upstreamPort={p.serverPort}
                  currentMode={p.exposureMode}
                  onChange={p.onExposureChange}
                />
              ) : null}
              <Button variant="destructive" size="sm" onClick={p.onStopServer}>
                Stop
              </Button>
              {urls.displayUrl ? (
                <div className="flex min-w-0 items-center gap-1 rounded-md border px-2 py-1" data-testid="preview-url">
                  {p.exposureMode === "lan" ? <Globe className="h-4 w-4" /> : <Laptop className="h-4 w-4" />}
                  <span className="truncate font-mono text-xs">{urls.displayUrl}</span>
                  {urls.lanUrl ? <LanQrPopover url={urls.lanUrl} /> : null}
                  <Button
                    variant="ghost"
                    size="icon"
                    aria-label="Copy URL"
                    className="h-7 w-7"
                    disabled={p.exposureMode === "lan" && !p.lanIp}
                    onClick={copy}
                  >
                    <Copy className="h-4 w-4" />
                  </Button>
                </div>
              ) : null}
            </div>
          )}
        </Section>

        {(isMcp ? Boolean(p.sourcePath) : p.serverRunning) ? (
          <PreviewTokenCard apiType={p.apiType} onToken={isMcp ? setMcpToken : undefined} />
        ) : null}

        <Section title={api_style(p.apiType)?.doc_title ?? "Documentation"}>
          {ready ? (
            <div className="kessop-preview-docs">
              <Suspense fallback={docFallback}>{docs}</Suspense>
            </div>
          ) : (
            <div className="text-sm text-muted-foreground">
              {isMcp
                ? "Generate the MCP bundle to view documentation."
                : "Start the preview server above to load interactive documentation and try endpoints."}
            </div>
          )}
        </Section>
      </CardContent>
    </Card>
  );
}
