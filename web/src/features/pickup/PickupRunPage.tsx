import { Check, Copy, Loader2, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Link, useLocation, useParams } from "react-router";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import { ApiError } from "@/backend/errors";
import { ExternalLink } from "@/lib/ExternalLink";
import { isObject } from "@/lib/is_object";
import { servers_of } from "@/lib/servers/server_entry";
import { note_started, note_stopped } from "@/lib/servers/servers_store";
import { build_connection_params, default_ports, engine_display_name } from "@/lib/wizard/engine_catalog";
import {
  default_db_config,
  type ConnectionStatus,
  type DbConfig,
  type InsecureAck,
  type ValidationRecord,
} from "@/lib/wizard/wizard_state";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/ui/Card";
import { ConnectionForm } from "@/widgets/connection/ConnectionForm";
import { EnginePicker } from "@/widgets/connection/EnginePicker";
import { ExposureToggle, type ExposureMode } from "@/widgets/preview/ExposureToggle";
import { ServerStatusPill } from "@/widgets/preview/ServerStatusPill";
import {
  as_manifest,
  can_run,
  connection_defaults_from_hint,
  run_view,
  server_url,
  type PickupManifest,
  type RunPickupState,
} from "./pickup_helpers";
import { useCopied } from "./useCopied";

const failure_text = (e: unknown): string =>
  e instanceof ApiError ? e.code : e instanceof Error ? e.message : String(e);

function as_run_state(v: unknown): Partial<RunPickupState> | null {
  return isObject(v) ? (v as Partial<RunPickupState>) : null;
}

export function PickupRunPage() {
  const { genId = "" } = useParams();
  const location = useLocation();
  const routeState = as_run_state(location.state);
  const hint = routeState?.dbHint ?? null;
  const [manifest, setManifest] = useState<PickupManifest | null>(null);
  const [manifestLoading, setManifestLoading] = useState(!routeState);
  const [engine, setEngine] = useState(hint?.dbKind ?? "");
  const [config, setConfig] = useState<DbConfig>(() => ({
    ...default_db_config(),
    ...connection_defaults_from_hint(hint),
  }));
  const [status, setStatus] = useState<ConnectionStatus>("idle");
  const [validation, setValidation] = useState<ValidationRecord | null>(null);
  const [insecureAck, setInsecureAck] = useState<InsecureAck | null>(null);
  const [running, setRunning] = useState(false);
  const [port, setPort] = useState<number | null>(null);
  const [starting, setStarting] = useState(false);
  const [mode, setMode] = useState<ExposureMode>("local");
  const [publicPort, setPublicPort] = useState<number | null>(null);
  const [lanIp, setLanIp] = useState<string | null>(null);
  const [urlCopied, copyUrl] = useCopied(() => undefined);
  // Each test or start is one attempt; the answers of an earlier one, or of a left page, are dropped.
  const attempt = useRef(0);
  useEffect(
    () => () => {
      attempt.current += 1;
    },
    [],
  );

  useEffect(() => {
    if (routeState) return;
    let live = true;
    backend.kessop
      .readPickupManifest(genId)
      .then(
        (m) => {
          if (live) setManifest(as_manifest(m));
        },
        (e: unknown) => console.warn("kessop.readPickupManifest failed:", e),
      )
      .finally(() => {
        if (live) setManifestLoading(false);
      });
    return () => {
      live = false;
    };
  }, [genId]); // eslint-disable-line react-hooks/exhaustive-deps

  const view = run_view(routeState, manifest);
  const engineName = engine_display_name(engine, engine);
  const url = server_url({ running, mode, publicPort, lanIp, port });

  const pickEngine = (id: string) => {
    attempt.current += 1;
    setEngine(id);
    const p = default_ports[id];
    if (p) setConfig((c) => ({ ...c, port: p }));
    setStatus("idle");
    setValidation(null);
    setInsecureAck(null);
  };

  /** Validates and connects; false when a newer attempt took over. */
  const connect = async (mine: number): Promise<ValidationRecord | false> => {
    const params = build_connection_params(engine, config);
    const reply: ValidationRecord = (await backend.db.validate(engine, params)) ?? {};
    if (mine !== attempt.current) return false;
    setValidation(reply);
    await backend.db.connect(engine, params);
    if (mine !== attempt.current) return false;
    setStatus("success");
    return reply;
  };

  const testConnection = async () => {
    const mine = ++attempt.current;
    setStatus("testing");
    setValidation(null);
    setInsecureAck(null);
    try {
      const reply = await connect(mine);
      if (reply === false) return;
      if (reply.sslModeUsed === "disable")
        toast.warning(`Connected without SSL · ${reply.latencyMs}ms — server doesn't support it`);
      else toast.success(`Connected · ${reply.latencyMs ?? "?"}ms`);
    } catch (e) {
      if (mine !== attempt.current) return;
      setValidation({ error: failure_text(e) });
      setStatus("error");
      show_error_toast(e, "Connection failed");
    }
  };

  const runPreview = async () => {
    if (!view.bundleName || !engine) return;
    const mine = ++attempt.current;
    setStarting(true);
    setValidation(null);
    setStatus("testing");
    try {
      if ((await connect(mine)) === false) return;
      const reply = (await backend.servers.start({
        tableName: view.bundleName,
        apiType: view.apiType,
        dbConfig: {
          database_type: engine,
          ...build_connection_params(engine, config),
        },
        // Names the picked-up bundle itself, not a local bundle of the same name and type.
        generationId: genId,
      })) as { port?: number } | null;
      if (mine !== attempt.current) return;
      note_started(reply);
      const started = typeof reply?.port === "number" ? reply.port : null;
      setRunning(true);
      setPort(started);
      try {
        const entry = servers_of(await backend.servers.list()).find((s) => s.server_key === view.serverKey);
        if (mine === attempt.current && entry?.lan_ip) setLanIp(entry.lan_ip);
      } catch {
        // Only the LAN address comes from the list; the server runs either way.
      }
      toast.success(started !== null ? `Server started on port ${started}` : "Server started");
    } catch (e) {
      if (mine !== attempt.current) return;
      setValidation({ error: failure_text(e) });
      setStatus("error");
      show_error_toast(e, "Failed to start preview");
    } finally {
      if (mine === attempt.current) setStarting(false);
    }
  };

  const stopServer = async () => {
    try {
      await backend.servers.stop({ serverKey: view.serverKey });
    } catch (e) {
      show_error_toast(e, "Failed to stop server");
      return;
    }
    note_stopped(view.serverKey);
    setRunning(false);
    setPort(null);
    setMode("local");
    setPublicPort(null);
    setLanIp(null);
    toast.info("Server stopped");
  };

  if (manifestLoading) return <div className="p-6 text-sm text-muted-foreground">Loading…</div>;
  if (!view.bundleName) {
    return (
      <div className="mx-auto flex max-w-2xl flex-col items-start gap-4 p-8 text-sm">
        <p>
          No bundle data found for <code className="rounded bg-muted px-1">{genId}</code>. Open this page from the
          cloud-pickup landing.
        </p>
        <Button variant="outline" asChild>
          <Link to={`/cloud-pickup/${genId}`}>Back to pickup</Link>
        </Button>
      </div>
    );
  }

  const n = view.tables.length;
  const docsTable = encodeURIComponent(view.tables[0] ?? view.bundleName);
  return (
    <div className="mx-auto flex max-w-3xl flex-col gap-5 p-8">
      <div className="flex flex-wrap gap-2">
        <Badge variant="secondary">From Cloud · {genId}</Badge>
        <Badge variant="outline">{view.apiType.toUpperCase()}</Badge>
      </div>
      <div>
        <h1 className="text-2xl font-semibold">Run preview</h1>
        <p className="text-sm text-muted-foreground">
          Bundle &quot;{view.bundleName}&quot;
          {n > 0 ? ` — ${n} table${n === 1 ? "" : "s"}` : null}
        </p>
      </div>
      {engine ? (
        <Card>
          <CardHeader className="flex flex-row items-start justify-between gap-4 space-y-0">
            <div className="space-y-1.5">
              <CardTitle>Database</CardTitle>
              <CardDescription>
                {engine === hint?.dbKind
                  ? `Pre-filled from your cloud session — ${engineName}. Enter your password and click Run preview.`
                  : `Connecting to ${engineName}.`}
              </CardDescription>
            </div>
            <Button
              variant="outline"
              size="sm"
              // A start under way must report its server, so the engine stays until it ends.
              disabled={starting}
              onClick={() => {
                attempt.current += 1;
                setEngine("");
              }}
            >
              Change database type
            </Button>
          </CardHeader>
        </Card>
      ) : (
        <Card>
          <CardHeader>
            <CardTitle>Pick a database</CardTitle>
            <CardDescription>
              The cloud bundle didn&apos;t carry a database hint. Pick the type you used.
            </CardDescription>
          </CardHeader>
          <CardContent>
            <EnginePicker selected={null} onPick={pickEngine} />
          </CardContent>
        </Card>
      )}
      {engine ? (
        <ConnectionForm
          engine={engine}
          dbConfig={config}
          connectionStatus={status}
          validation={validation}
          availableSchemas={[]}
          schemasLoading={false}
          selectedSchemas={[]}
          hideSchemas
          insecureAck={insecureAck}
          onConfigChange={setConfig}
          onValidate={() => void testConnection()}
          onSchemasChange={() => undefined}
          onAcknowledge={setInsecureAck}
        />
      ) : null}
      <div className="flex flex-wrap items-center gap-3">
        {running ? (
          <>
            <ServerStatusPill serverRunning serverPort={port} />
            <Button variant="destructive" onClick={() => void stopServer()}>
              Stop server
            </Button>
            {port !== null ? (
              <ExposureToggle
                serverKey={view.serverKey}
                upstreamPort={port}
                currentMode={mode}
                onChange={(m, pp) => {
                  setMode(m);
                  setPublicPort(pp);
                }}
              />
            ) : null}
            <Button variant="outline" asChild>
              <Link to={`/docs/${encodeURIComponent(view.apiType)}/${docsTable}`}>View docs / Try it</Link>
            </Button>
          </>
        ) : (
          <>
            <Button
              disabled={!can_run({ starting, engine, config, validation, insecureAck })}
              onClick={() => void runPreview()}
            >
              {starting ? (
                <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
              ) : (
                <Play className="h-4 w-4" aria-hidden />
              )}
              Run preview
            </Button>
            <Button variant="outline" asChild>
              <Link to={`/cloud-pickup/${genId}`}>Back</Link>
            </Button>
          </>
        )}
      </div>
      {url ? (
        <div className="flex items-center gap-3 rounded-md border bg-muted/40 p-3 text-sm">
          <span className="font-medium">Server URL</span>
          <ExternalLink
            href={url}
            target="_blank"
            rel="noreferrer"
            className="min-w-0 flex-1 truncate font-mono text-primary"
          >
            {url}
          </ExternalLink>
          <Button variant="ghost" size="icon" aria-label="Copy URL" onClick={() => copyUrl(url)}>
            {urlCopied ? <Check className="h-4 w-4" /> : <Copy className="h-4 w-4" />}
          </Button>
        </div>
      ) : null}
      <div>
        <Button variant="ghost" asChild>
          <Link to={`/kessop?bundle=${encodeURIComponent(view.bundleName)}&from_pickup=1`}>
            Open in Kessop (full wizard)
          </Link>
        </Button>
      </div>
    </div>
  );
}
