import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { backend, type Loose } from "@/backend/client";
import type { Reply } from "@/backend/replies";
import { ApiError } from "@/backend/errors";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { cn } from "@/ui/cn";
import { Input } from "@/ui/Input";
import { add_recent_call } from "./case_store";
import { CasesPanel } from "./CasesPanel";
import {
  check_request,
  deadline_from_input,
  find_method,
  INVOKE_LABELS,
  method_kind,
  request_template,
  STREAM_COMMANDS,
  type GrpcService,
  type MethodKind,
} from "./grpc_helpers";
import { ResponsePane } from "./ResponsePane";
import { StreamingView } from "./StreamingView";
import { make_tester_store, type Outcome, type TesterStore } from "./tester_store";
import { TlsDialog } from "./TlsDialog";

const MonacoJsonEditor = lazy(() => import("@/widgets/editor/MonacoJsonEditor"));

export interface TestReport {
  status: "success" | "error";
  apiType: "grpc";
  durationMs: number;
  endpoint: string;
}

export interface GrpcTesterProps {
  mode: "standalone" | "embedded";
  targetUrl?: string;
  onClose?: () => void;
  onTestCompleted?: (report: TestReport) => void;
}

function message_of(e: unknown): string {
  if (e instanceof ApiError) {
    // A refused TLS file is named, so the user knows which of the three to change.
    const d = e.details as { file?: unknown; role?: unknown; reason?: unknown } | undefined;
    if (e.code === "grpc.bad_tls_file" && typeof d?.file === "string")
      return `${e.code}: ${String(d.role ?? "TLS file")} ${d.file}: ${String(d.reason ?? "")}`;
    return e.code;
  }
  return e instanceof Error ? e.message : String(e);
}

function services_of(reply: unknown): GrpcService[] {
  const s = (reply as { services?: unknown } | null)?.services;
  return Array.isArray(s) ? (s as GrpcService[]) : [];
}

async function connect(store: TesterStore) {
  const s = store.getState();
  if (!s.targetUrl || s.connectionId || s.connecting) return;
  s.set({ connecting: true, connectError: null });
  try {
    const files = s.tlsEnabled ? s.tlsFiles : {};
    const reply: Loose<Reply<"grpc.connect">> | null = await backend.grpc.connect({
      target_url: s.targetUrl,
      tls: s.tlsEnabled,
      ...files,
    });
    const id = reply?.connection_id ?? null;
    store.getState().set({ connectionId: id });
    if (id) store.getState().set({ services: services_of(await backend.grpc.list_methods({ connection_id: id })) });
  } catch (e) {
    store.getState().set({ connectError: message_of(e) });
  } finally {
    store.getState().set({ connecting: false });
  }
}

async function disconnect(store: TesterStore) {
  const id = store.getState().connectionId;
  if (!id) return;
  try {
    await backend.grpc.disconnect({ connection_id: id });
  } catch {
    // The connection is forgotten either way.
  } finally {
    store.getState().set({ connectionId: null, services: [], selectedMethod: null });
  }
}

function MethodTree({ store }: { store: TesterStore }) {
  const { connectionId, services, selectedMethod, set } = useStore(store);
  const choose = (full: string) => {
    set({ selectedMethod: full, requestSchema: null });
    const id = store.getState().connectionId;
    if (!id) return;
    backend.grpc.describe_method({ connection_id: id, method: full }).then(
      (r) => {
        if (store.getState().selectedMethod !== full) return;
        const schema = (r as { request_schema?: unknown } | null)?.request_schema ?? null;
        // The editor starts from the request message; a request the user wrote stays.
        const { requestJson, templateJson } = store.getState();
        const untouched = requestJson.trim() === "{}" || requestJson === templateJson;
        const template = schema ? request_template(schema) : null;
        set(
          untouched && template
            ? { requestSchema: schema, requestJson: template, templateJson: template }
            : { requestSchema: schema },
        );
      },
      () => set({ requestSchema: null }),
    );
  };
  if (!connectionId) return <p className="text-sm text-muted-foreground">Not connected.</p>;
  if (services.length === 0) return <p className="text-sm text-muted-foreground">No services found.</p>;
  return (
    <div className="space-y-3">
      {services.map((svc) => (
        <details key={svc.name} open>
          <summary className="cursor-pointer break-all text-sm font-semibold">{svc.name}</summary>
          <ul className="mt-1 space-y-0.5 pl-2">
            {svc.methods.map((m) => {
              const full = `${svc.name}.${m.name}`;
              const kind = method_kind(m);
              return (
                <li key={full}>
                  <button
                    type="button"
                    onClick={() => choose(full)}
                    className={cn(
                      "w-full rounded px-2 py-1 text-left font-mono text-xs hover:bg-muted focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
                      selectedMethod === full && "bg-primary text-primary-foreground hover:bg-primary",
                    )}
                  >
                    {m.name}
                    {kind !== "unary" ? ` [${kind}]` : ""}
                  </button>
                </li>
              );
            })}
          </ul>
        </details>
      ))}
    </div>
  );
}

function MetadataEditor({ store }: { store: TesterStore }) {
  const { metadata, deadlineMs, set } = useStore(store);
  const update = (i: number, patch: Partial<{ key: string; value: string }>) =>
    set({ metadata: metadata.map((row, j) => (j === i ? { ...row, ...patch } : row)) });
  return (
    <div className="space-y-2">
      <h3 className="text-sm font-semibold">Metadata</h3>
      {metadata.map((row, i) => (
        <div key={i} className="flex gap-1">
          <Input
            className="h-8"
            placeholder="key"
            aria-label="Metadata key"
            value={row.key}
            onChange={(e) => update(i, { key: e.target.value })}
          />
          <Input
            className="h-8"
            placeholder="value"
            aria-label="Metadata value"
            value={row.value}
            onChange={(e) => update(i, { value: e.target.value })}
          />
          <Button
            variant="ghost"
            size="sm"
            aria-label="Remove header"
            onClick={() => set({ metadata: metadata.filter((_, j) => j !== i) })}
          >
            ×
          </Button>
        </div>
      ))}
      <Button variant="outline" size="sm" onClick={() => set({ metadata: [...metadata, { key: "", value: "" }] })}>
        + Add header
      </Button>
      <label className="flex items-center gap-2 text-sm">
        Deadline (ms):
        <Input
          className="h-8 w-28"
          type="number"
          min={100}
          max={600000}
          defaultValue={deadlineMs}
          onChange={(e) => set({ deadlineMs: deadline_from_input(e.target.value) })}
        />
      </label>
    </div>
  );
}

export function GrpcTester({ mode, targetUrl: givenUrl, onClose, onTestCompleted }: GrpcTesterProps) {
  const [store] = useState(make_tester_store);
  const state = useStore(store);
  const [checkMessage, setCheckMessage] = useState<string | null>(null);
  const [stream, setStream] = useState<{ command: string; payload: Record<string, unknown>; kind: MethodKind } | null>(
    null,
  );
  const [tlsOpen, setTlsOpen] = useState(false);
  // One object while the stored settings stay, so the dialog's copy is taken again only on a change.
  const tls = useMemo(() => ({ enabled: state.tlsEnabled, files: state.tlsFiles }), [state.tlsEnabled, state.tlsFiles]);
  const [listsVersion, setListsVersion] = useState(0);
  const connected = state.connectionId !== null;
  const method = find_method(state.services, state.selectedMethod);
  const kind = method_kind(method);

  // An embedded tester connects to its server at once.
  useEffect(() => {
    if (mode === "embedded" && givenUrl) {
      store.getState().set({ targetUrl: givenUrl });
      void connect(store);
    }
  }, [mode, givenUrl, store]);

  // No selection without a connection.
  useEffect(() => {
    if (!state.connectionId && state.selectedMethod) store.getState().set({ selectedMethod: null });
  }, [state.connectionId, state.selectedMethod, store]);

  // Leaving the tester closes its connection; nothing else would.
  useEffect(() => () => void disconnect(store), [store]);

  const checked = (): { ok: true; value: unknown } | null => {
    setCheckMessage(null);
    const r = check_request(store.getState().requestJson, store.getState().requestSchema);
    if (!r.ok) {
      setCheckMessage(r.message);
      return null;
    }
    return r;
  };

  const metadataPairs = (): [string, string][] => store.getState().metadata.map((m) => [m.key, m.value]);

  const invokeUnary = async () => {
    const s = store.getState();
    if (!s.connectionId || !s.selectedMethod) return;
    const request = checked();
    if (!request) return;
    s.set({ invoking: true });
    const started = performance.now();
    const endpoint = s.selectedMethod;
    try {
      const reply = (await backend.grpc.invoke_unary({
        connection_id: s.connectionId,
        method: endpoint,
        request_json: request.value,
        metadata: metadataPairs(),
        deadline_ms: s.deadlineMs,
      })) as { status?: string; error?: string; response_json?: unknown } | null;
      const duration_ms = Math.round(performance.now() - started);
      const status = reply?.status ?? "UNKNOWN";
      const outcome: Outcome = {
        status,
        ...(reply?.error ? { error: reply.error } : {}),
        duration_ms,
        frames:
          reply && "response_json" in reply
            ? [{ index: 0, payload: reply.response_json, received_at: Date.now() }]
            : [],
      };
      s.set({ lastOutcome: outcome });
      // Only an OK status is a success.
      onTestCompleted?.({
        status: status === "OK" ? "success" : "error",
        apiType: "grpc",
        durationMs: duration_ms,
        endpoint,
      });
      await add_recent_call({
        schema_version: 1,
        target_url: s.targetUrl,
        method: endpoint,
        request_json: request.value,
        outcome_status: status,
        duration_ms,
        invoked_at: Date.now(),
      }).catch((e: unknown) => console.warn("recent call not stored:", e));
    } catch (e) {
      const duration_ms = Math.round(performance.now() - started);
      s.set({ lastOutcome: { status: "error", error: message_of(e), duration_ms, frames: [] } });
      onTestCompleted?.({ status: "error", apiType: "grpc", durationMs: duration_ms, endpoint });
    } finally {
      store.getState().set({ invoking: false });
    }
  };

  const startStream = () => {
    const s = store.getState();
    if (!s.connectionId || !s.selectedMethod || kind === "unary") return;
    const request = checked();
    if (!request) return;
    setStream({
      command: STREAM_COMMANDS[kind],
      kind,
      payload: {
        connection_id: s.connectionId,
        method: s.selectedMethod,
        request_json: request.value,
        metadata: metadataPairs(),
        deadline_ms: s.deadlineMs,
      },
    });
  };

  const streamClosed = useCallback(
    (outcome: Outcome) => {
      const s = store.getState();
      const request = stream?.payload.request_json;
      s.set({ lastOutcome: outcome });
      setStream(null);
      void add_recent_call({
        schema_version: 1,
        target_url: s.targetUrl,
        method: s.selectedMethod ?? "",
        request_json: request,
        outcome_status: outcome.status,
        duration_ms: outcome.duration_ms,
        invoked_at: Date.now(),
      }).catch((e: unknown) => console.warn("recent call not stored:", e));
    },
    [store, stream],
  );

  const urlInput = useRef<HTMLInputElement>(null);

  return (
    <div
      className={cn("flex min-h-0 flex-col gap-3", "h-full", mode === "standalone" && "p-4")}
      data-testid="grpc-tester"
    >
      <div className="flex flex-wrap items-center gap-2">
        <Input
          ref={urlInput}
          className="max-w-md font-mono"
          aria-label="Server address"
          placeholder="host:port (e.g. 127.0.0.1:50051)"
          value={state.targetUrl}
          readOnly={connected}
          onChange={(e) => state.set({ targetUrl: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter") void connect(store);
          }}
        />
        <Button variant={state.tlsEnabled ? "secondary" : "outline"} onClick={() => setTlsOpen(true)}>
          {state.tlsEnabled ? "TLS ●" : "TLS"}
        </Button>
        {connected ? (
          <>
            <Badge variant="outline" className="border-green-300 text-green-700">
              connected
            </Badge>
            <Button variant="outline" onClick={() => void disconnect(store)}>
              Disconnect
            </Button>
          </>
        ) : (
          <Button onClick={() => void connect(store)} disabled={state.connecting || !state.targetUrl}>
            {state.connecting ? "Connecting…" : "Connect"}
          </Button>
        )}
        {mode === "embedded" && onClose ? (
          <Button variant="ghost" className="ml-auto" onClick={onClose}>
            Close
          </Button>
        ) : null}
      </div>
      {state.connectError ? (
        <p role="alert" className="text-sm text-destructive">
          {state.connectError}
        </p>
      ) : null}
      <TlsDialog
        open={tlsOpen}
        value={tls}
        onOpenChange={setTlsOpen}
        onApply={(v) => state.set({ tlsEnabled: v.enabled, tlsFiles: v.files })}
      />
      <div className="grid min-h-0 flex-1 grid-cols-[18rem_1fr] gap-4">
        <div className="min-h-0 space-y-4 overflow-auto pr-1">
          <MethodTree store={store} />
          <MetadataEditor store={store} />
          <CasesPanel store={store} version={listsVersion} onChanged={() => setListsVersion((v) => v + 1)} />
        </div>
        <div className="min-h-0 space-y-4 overflow-auto">
          {!state.selectedMethod ? (
            <p className="text-sm text-muted-foreground">Select a method from the tree to start a request.</p>
          ) : (
            <div className="space-y-2">
              <p className="break-all font-mono text-sm">
                {state.selectedMethod} [{kind}]
              </p>
              <Suspense fallback={<p className="text-sm text-muted-foreground">Loading editor…</p>}>
                <div className="rounded border">
                  <MonacoJsonEditor
                    value={state.requestJson}
                    onChange={(text) => state.set({ requestJson: text })}
                    schema={state.requestSchema ?? undefined}
                  />
                </div>
              </Suspense>
              {checkMessage ? (
                <p
                  role="alert"
                  className="rounded border border-destructive/40 bg-destructive/5 p-2 text-sm text-destructive"
                >
                  {checkMessage}
                </p>
              ) : null}
              {kind === "unary" ? (
                <Button onClick={() => void invokeUnary()} disabled={!connected || state.invoking}>
                  {state.invoking ? "Invoking…" : INVOKE_LABELS.unary}
                </Button>
              ) : (
                <Button onClick={startStream} disabled={!connected || stream !== null}>
                  {INVOKE_LABELS[kind]}
                </Button>
              )}
              {stream ? (
                <StreamingView
                  command={stream.command}
                  payload={stream.payload}
                  kind={stream.kind}
                  onClosed={streamClosed}
                />
              ) : null}
            </div>
          )}
          <ResponsePane outcome={state.lastOutcome} />
        </div>
      </div>
    </div>
  );
}

export default GrpcTester;
