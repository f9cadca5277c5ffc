import { AlertTriangle } from "lucide-react";
import { lazy, Suspense, useEffect, useState } from "react";
import { Link } from "react-router";
import { entry_id, has_drifted, is_active, known_port, type ServerEntry } from "@/lib/servers/server_entry";
import { cn } from "@/ui/cn";
import { ExposureToggle, type ExposureMode } from "@/widgets/preview/ExposureToggle";
import { load_generation_record } from "./generation_record";
import { LogFileDialog } from "./LogFileDialog";
import {
  detail_failure_text,
  docs_link,
  first_table,
  format_uptime,
  generation_resources,
  source_summary,
  surface_summary,
  test_link,
  type ApiSurface,
  type GenerationRecord,
} from "./server_text";

type Loaded = { id: string; record?: GenerationRecord; error?: string };

function useGenerationRecord(id: string): Loaded | null {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  useEffect(() => {
    let current = true;
    load_generation_record(id).then(
      (record) => current && setLoaded({ id, record }),
      (e: unknown) => current && setLoaded({ id, error: detail_failure_text(e) }),
    );
    return () => {
      current = false;
    };
  }, [id]);
  return loaded && loaded.id === id ? loaded : null;
}

const cols = (n: number) => `${n} ${n === 1 ? "col" : "cols"}`;

function SurfaceLine({ s }: { s: ApiSurface }) {
  const pk = new Set(s.primaryKeys ?? []);
  return (
    <li className="py-1.5 text-sm">
      <div className="flex flex-wrap items-baseline gap-2">
        <span
          className={cn(
            "rounded px-1.5 text-[10px] font-semibold uppercase",
            s.kind === "table" ? "bg-muted" : "bg-primary text-primary-foreground",
          )}
        >
          {s.kind === "table" ? "Table" : "Query"}
        </span>
        <span className="font-medium">{s.name}</span>
        {s.kind === "table" || s.columns.length > 0 ? (
          <span className="text-xs text-muted-foreground">
            {cols(s.columns.length)}
            {s.totalColumns !== undefined && s.totalColumns > s.columns.length ? ` of ${s.totalColumns}` : ""}
          </span>
        ) : null}
      </div>
      {s.columns.length > 0 ? (
        <div className="mt-0.5 text-xs">
          {s.columns.map((c, i) => (
            <span key={c}>
              {i > 0 ? " · " : ""}
              <span className={pk.has(c) ? "text-primary font-semibold" : ""}>{c}</span>
            </span>
          ))}
        </div>
      ) : s.kind === "table" ? (
        <div className="mt-0.5 text-xs italic text-muted-foreground">no columns recorded</div>
      ) : !s.sql ? (
        <div className="mt-0.5 text-xs italic text-muted-foreground">SQL not stored on this generation</div>
      ) : null}
      {s.sql ? (
        <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap rounded bg-muted p-2 text-xs">
          {s.sql.trim()}
        </pre>
      ) : null}
    </li>
  );
}

function Fact({ name, value }: { name: string; value: string }) {
  return (
    <>
      <dt className="text-muted-foreground">{name}</dt>
      <dd className="font-medium">{value.charAt(0).toUpperCase() + value.slice(1)}</dd>
    </>
  );
}

/** The recorded facts of the generation that the server runs. */
function GenerationFacts({ record }: { record: GenerationRecord }) {
  const name = record.bundleName || record.endpointName || first_table(record) || "preview";
  return (
    <div className="rounded-md border p-3 text-xs" data-testid="generation-facts">
      <div className="font-semibold">{name}</div>
      <div className="text-muted-foreground">
        {[record.generatorType?.toUpperCase(), record.dbKind, record.source !== "local" ? "cloud" : null]
          .filter(Boolean)
          .join(" · ")}
      </div>
      {record.generationHash ? <div className="font-mono">{record.generationHash.slice(0, 12)}</div> : null}
    </div>
  );
}

// The terminal and its styles load with the first log view.
const LogTerminal = lazy(() => import("@/widgets/log_terminal/LogTerminal").then((m) => ({ default: m.LogTerminal })));

export interface ServerDetailProps {
  server: ServerEntry;
  onOpen(): void;
  onStop(): void;
  onRestart(): void;
}

export function ServerDetail({ server, onOpen, onStop, onRestart }: ServerDetailProps) {
  const id = entry_id(server);
  const loaded = useGenerationRecord(id);
  const [showLogs, setShowLogs] = useState(false);
  const [logFileOpen, setLogFileOpen] = useState(false);
  const logPath = typeof server.log_path === "string" && server.log_path !== "" ? server.log_path : null;
  const record = loaded?.record;
  const surfaces = record ? generation_resources(record) : [];
  const summary = surface_summary(surfaces);
  const port = known_port(server.port);
  const publicPort = known_port(server.public_port) ?? port;
  const mode: ExposureMode = server.exposure_mode === "lan" ? "lan" : "local";
  const active = is_active(server);
  const docs = record ? docs_link(record) : null;
  const test = test_link(record?.generatorType);
  const action = "text-xs font-medium hover:underline disabled:opacity-50 disabled:no-underline";

  return (
    <div className="space-y-3 border-t bg-muted/30 px-4 py-3" data-testid="server-detail">
      <div className="flex flex-wrap items-center justify-end gap-3">
        {active && port !== null ? (
          <ExposureToggle
            // The list reports exposure by each server's key.
            serverKey={server.server_key || id}
            upstreamPort={port}
            currentMode={mode}
            onChange={() => undefined /* the list shows the new mode at its refresh */}
          />
        ) : null}
        <button
          type="button"
          className={cn(action, "text-primary")}
          disabled={port === null || !active}
          onClick={onOpen}
        >
          Open
        </button>
        <button type="button" className={action} onClick={onRestart}>
          Restart
        </button>
        <button type="button" className={action} aria-pressed={showLogs} onClick={() => setShowLogs((s) => !s)}>
          {showLogs ? "Hide logs" : "Logs"}
        </button>
        {logPath ? (
          <button type="button" className={action} onClick={() => setLogFileOpen(true)}>
            Log file
          </button>
        ) : null}
        {docs ? (
          <Link to={docs} className={action}>
            Docs
          </Link>
        ) : null}
        {test ? (
          <Link to={test} className={action}>
            Test
          </Link>
        ) : null}
        <span className="h-4 w-px bg-border" />
        {/* A server that did not come back stays listed until it is removed. */}
        <button
          type="button"
          className={cn(action, "text-destructive")}
          disabled={!active && !server.stop_reason}
          onClick={onStop}
        >
          {active || !server.stop_reason ? "Stop" : "Remove"}
        </button>
      </div>
      {showLogs ? (
        <div className="h-72">
          <Suspense fallback={<div className="text-sm text-muted-foreground">Loading…</div>}>
            <LogTerminal record={{ generationId: id }} />
          </Suspense>
        </div>
      ) : null}
      {logPath ? <LogFileDialog logPath={logPath} open={logFileOpen} onClose={() => setLogFileOpen(false)} /> : null}
      {loaded === null ? <div className="text-sm text-muted-foreground">Loading resources…</div> : null}
      {loaded?.error ? (
        <div className="text-sm text-muted-foreground">Failed to load generation details: {loaded.error}</div>
      ) : null}
      {record ? <GenerationFacts record={record} /> : null}
      <div className="grid gap-4 md:grid-cols-[1.4fr_1fr]">
        <div>
          {record && surfaces.length > 0 ? (
            <>
              <div className="text-[11px] uppercase tracking-wide text-muted-foreground">
                API surfaces · <b>{summary.count}</b> · {summary.label} · {summary.totalColumns} columns
              </div>
              <ul className="divide-y">
                {surfaces.map((s) => (
                  <SurfaceLine key={`${s.kind}:${s.name}`} s={s} />
                ))}
              </ul>
            </>
          ) : null}
          {mode === "lan" && server.lan_ip ? (
            <div className="mt-2 rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-sm text-emerald-800">
              LAN: <b>{`http://${server.lan_ip}:${publicPort ?? "—"}`}</b>
            </div>
          ) : null}
          {has_drifted(server) ? (
            <div className="mt-2 flex items-center gap-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-800">
              <AlertTriangle className="h-4 w-4" /> Code drifted since this server started.
            </div>
          ) : null}
        </div>
        <div className="text-sm">
          <div className="text-[11px] uppercase tracking-wide text-muted-foreground">Process</div>
          <dl className="mt-1 grid grid-cols-[auto_1fr] gap-x-4 gap-y-0.5">
            <Fact name="Port" value={port !== null ? String(port) : "—"} />
            <Fact name="PID" value={typeof server.pid === "number" ? String(server.pid) : "—"} />
            <Fact name="Mode" value={mode} />
            <Fact name="Uptime" value={active ? format_uptime(server.uptime_s) : "—"} />
          </dl>
          {record ? (
            <>
              <div className="mt-3 text-[11px] uppercase tracking-wide text-muted-foreground">Source</div>
              <div>{source_summary(record) ?? record.dbKind ?? "unknown"}</div>
              {record.localPath ? <div className="break-all font-mono text-xs">{record.localPath}</div> : null}
            </>
          ) : null}
        </div>
      </div>
    </div>
  );
}
