import { Loader2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "@/backend/client";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { Card, CardContent, CardHeader, CardTitle } from "@/ui/Card";
import { call_tool, message_of, probe_tools, type McpTool, type ToolAnswer } from "./mcp_probe";

export type InspectorStatus = "stopped" | "starting" | "running" | "stopping" | "error";

export interface McpInspectorProps {
  bundleDir: string;
  bundleName: string;
  dbPassword: string;
  /** The test token that tool calls carry, when one was made. */
  token?: string | null;
  onTestCompleted?(result: { status: "success" | "error"; apiType: "mcp" }): void;
}

const stop_quietly = (previewId: string) => void backend.mcpInspector.stop({ previewId }).catch(() => undefined);

export function McpInspector({ bundleDir, bundleName, dbPassword, token, onTestCompleted }: McpInspectorProps) {
  const [status, setStatus] = useState<InspectorStatus>("stopped");
  const [answers, setAnswers] = useState<Record<string, ToolAnswer>>({});
  const [tools, setTools] = useState<McpTool[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [pid, setPid] = useState<number | null>(null);
  const previewId = useRef<string | null>(null);
  // Each start is one run; an unmount or a newer start makes an older run's answers stale.
  const runs = useRef(0);
  const props = useRef({ bundleDir, bundleName, dbPassword, onTestCompleted });
  props.current = { bundleDir, bundleName, dbPassword, onTestCompleted };

  const start = useCallback(async () => {
    const p = props.current;
    const run = ++runs.current;
    const stale = () => run !== runs.current;
    setStatus("starting");
    setError(null);
    setTools([]);
    setAnswers({});
    try {
      const reply = (await backend.mcpInspector.start({
        bundleDir: p.bundleDir,
        bundleName: p.bundleName,
        dbPassword: p.dbPassword,
      })) as { preview_id?: unknown; pid?: unknown } | null;
      const id = typeof reply?.preview_id === "string" ? reply.preview_id : null;
      if (!id) throw new Error("the preview did not report its id");
      // A start that answers after the card went away is stopped at once.
      if (stale()) {
        stop_quietly(id);
        return;
      }
      previewId.current = id;
      setPid(typeof reply?.pid === "number" ? reply.pid : null);
      const found = await probe_tools(id);
      if (stale()) return;
      setTools(found);
      setStatus("running");
      p.onTestCompleted?.({ status: "success", apiType: "mcp" });
    } catch (e) {
      if (stale()) return;
      setError(message_of(e));
      setStatus("error");
      p.onTestCompleted?.({ status: "error", apiType: "mcp" });
      if (previewId.current) stop_quietly(previewId.current);
      previewId.current = null;
    }
  }, []);

  const stop = async () => {
    const id = previewId.current;
    if (!id) {
      setStatus("stopped");
      return;
    }
    setStatus("stopping");
    await backend.mcpInspector.stop({ previewId: id }).catch(() => undefined);
    previewId.current = null;
    setPid(null);
    setStatus("stopped");
  };

  useEffect(() => {
    const life = { runs, previewId };
    void start();
    return () => {
      life.runs.current++;
      if (life.previewId.current) stop_quietly(life.previewId.current);
      life.previewId.current = null;
    };
  }, [start]);

  const callTool = async (name: string) => {
    const id = previewId.current;
    if (!id) return;
    let answer: ToolAnswer;
    try {
      answer = await call_tool(id, name, token);
    } catch (e) {
      answer = { text: message_of(e), isError: true };
    }
    if (previewId.current === id) setAnswers((a) => ({ ...a, [name]: answer }));
  };

  const busy = status === "starting" || status === "stopping";
  return (
    <Card>
      <CardHeader className="flex flex-row items-center justify-between space-y-0">
        <CardTitle className="text-base">MCP Server (stdio)</CardTitle>
        <div className="flex items-center gap-2">
          <StatusBadge status={status} pid={pid} />
          <Button
            size="sm"
            variant={status === "running" ? "destructive" : "default"}
            disabled={busy}
            onClick={() => void (status === "running" ? stop() : start())}
          >
            {status === "running" ? "Stop Server" : "Start Server"}
          </Button>
        </div>
      </CardHeader>
      <CardContent className="space-y-2 text-sm">
        {error ? (
          <div>
            <b>Inspector failed to start</b>
            <div className="font-mono text-xs text-destructive">{error}</div>
            <div className="text-xs text-muted-foreground">
              Inspector requires a desktop build. Cloud builds skip this step.
            </div>
          </div>
        ) : null}
        {status === "starting" && !error ? <div className="text-muted-foreground">Spawning bundle…</div> : null}
        {status === "running" && tools.length === 0 ? (
          <div className="text-muted-foreground">No tools registered (likely a locked-table-only bundle).</div>
        ) : null}
        {tools.length > 0 ? (
          <div>
            <div className="mb-1 text-[11px] uppercase tracking-wide text-muted-foreground">
              {tools.length} {tools.length === 1 ? "tool" : "tools"}
            </div>
            <ul className="space-y-1">
              {tools.map((t) => (
                <li key={t.name} className="rounded border px-2 py-1" data-testid={`mcp-tool-${t.name}`}>
                  <div className="flex items-center justify-between gap-2">
                    <div className="font-mono text-xs">{t.name}</div>
                    {status === "running" ? (
                      <Button size="sm" variant="outline" className="h-7" onClick={() => void callTool(t.name)}>
                        {token ? "Call with token" : "Call"}
                      </Button>
                    ) : null}
                  </div>
                  <div className="text-xs text-muted-foreground">{t.description}</div>
                  {answers[t.name] ? (
                    <pre
                      className={`mt-1 max-h-40 overflow-auto whitespace-pre-wrap break-all text-xs ${answers[t.name]!.isError ? "text-destructive" : ""}`}
                    >
                      {answers[t.name]!.text}
                    </pre>
                  ) : null}
                </li>
              ))}
            </ul>
          </div>
        ) : null}
        {status === "stopped" && !error && tools.length === 0 ? (
          <p className="text-muted-foreground">
            Click <b>Start Server</b> to spawn the MCP bundle and probe its tools. The bundle speaks JSON-RPC over stdio
            — see <i>View Documentation</i> for Claude Desktop / Cursor config snippets.
          </p>
        ) : null}
      </CardContent>
    </Card>
  );
}

function StatusBadge({ status, pid }: { status: InspectorStatus; pid: number | null }) {
  switch (status) {
    case "running":
      return <Badge className="bg-emerald-600">Running{pid !== null ? ` · pid ${pid}` : ""}</Badge>;
    case "starting":
    case "stopping":
      return (
        <Badge variant="secondary" className="gap-1">
          <Loader2 className="h-3 w-3 animate-spin" />
          {status === "starting" ? "Starting…" : "Stopping…"}
        </Badge>
      );
    case "error":
      return <Badge variant="destructive">Error</Badge>;
    default:
      return <Badge variant="outline">Stopped</Badge>;
  }
}
