// The preview server's start, conflict, stop and adoption sequences, held by the page that shows
// the preview panel (the wizard's result view, the pickup run page).
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import { open_external } from "@/lib/ExternalLink";
import { show_start_failure } from "@/lib/servers/server_actions";
import { find_entry, known_port, local_url, servers_of } from "@/lib/servers/server_entry";
import { note_started, note_stopped, servers_store, useServers } from "@/lib/servers/servers_store";
import {
  adopt,
  INITIAL_PREVIEW,
  server_key_of,
  STOPPED_PREVIEW,
  type ConflictAction,
  type ConflictReply,
  type ExposureMode,
  type PreviewState,
} from "./preview_values";

export interface ConflictInputs {
  db_kind: string;
  db_host: string;
  db_name: string;
  tables: string[];
  api_type: string;
}

export interface PreviewServerInputs {
  apiType: string;
  apiBaseName: string;
  /** The generation id of the current result: the server of exactly this bundle is started. */
  generationId?: string;
  /** True when the connection is confirmed; otherwise it tells the user how to reconnect. */
  ensureConnected(): boolean;
  conflictInputs(): ConflictInputs;
  /** The connection in the form servers_start takes (database_type, host, port, ...). */
  startDbConfig(): Record<string, unknown>;
  displayName(): string;
}

export interface PreviewServer {
  state: PreviewState;
  conflict: ConflictReply | null;
  onStartServer(): Promise<void>;
  onStopServer(): Promise<void>;
  onExposureChange(mode: ExposureMode, publicPort: number | null, lanIp?: string | null): void;
  onConflictAction(action: ConflictAction): Promise<void>;
  onConflictClose(): void;
}

export function usePreviewServer(inputs: PreviewServerInputs): PreviewServer {
  const [state, setState] = useState<PreviewState>(() => ({ ...INITIAL_PREVIEW, generationId: inputs.generationId }));
  const [conflict, setConflict] = useState<ConflictReply | null>(null);
  const latest = useRef(inputs);
  latest.current = inputs;
  const stateRef = useRef(state);
  stateRef.current = state;
  const { servers } = useServers();
  const { apiBaseName, apiType } = inputs;
  const key = server_key_of(apiBaseName, apiType);

  // A new generation result is the bundle to run from now on.
  useEffect(() => {
    if (inputs.generationId)
      setState((s) => (s.generationId === inputs.generationId ? s : { ...s, generationId: inputs.generationId }));
  }, [inputs.generationId]);

  useEffect(() => {
    if (!apiBaseName || !apiType) return;
    setState((s) => {
      const patch = adopt(find_entry(servers, s.generationId, key), s);
      return patch ? { ...s, ...patch } : s;
    });
  }, [servers, apiBaseName, apiType, key, state.generationId]);

  const startProper = useCallback(async () => {
    const i = latest.current;
    const id = stateRef.current.generationId;
    let reply: { port?: unknown; generation_id?: unknown } | null;
    try {
      reply = (await backend.servers.start({
        tableName: i.apiBaseName,
        apiType: i.apiType,
        dbConfig: i.startDbConfig(),
        generationId: id,
        displayName: i.displayName(),
      })) as typeof reply;
    } catch (e) {
      show_start_failure(e);
      return;
    }
    const port = known_port(reply?.port);
    const serverId = typeof reply?.generation_id === "string" && reply.generation_id !== "" ? reply.generation_id : id;
    setState((s) => ({
      ...s,
      serverRunning: true,
      serverPort: port !== null && port !== 0 ? port : s.serverPort,
      generationId: serverId,
    }));
    toast.success(port !== null ? `Server started on port ${port}` : "Server started");
    note_started(reply);
    void servers_store.getState().refresh();
    try {
      const entry = find_entry(
        servers_of(await backend.servers.list()),
        serverId,
        server_key_of(i.apiBaseName, i.apiType),
      );
      if (entry) {
        setState((s) => ({
          ...s,
          ...(typeof entry.lan_ip === "string" && entry.lan_ip !== "" ? { lanIp: entry.lan_ip } : {}),
          ...(typeof entry.public_port === "number" ? { publicPort: entry.public_port } : {}),
        }));
      }
    } catch {
      // The next refresh of the list brings the same facts.
    }
  }, []);

  const onStartServer = useCallback(async () => {
    const i = latest.current;
    if (!i.ensureConnected()) return;
    try {
      const reply: ConflictReply | null = await backend.servers.findConflict({ inputs: i.conflictInputs() });
      if (reply && typeof reply.match === "string" && reply.match !== "none") {
        setConflict(reply);
        return;
      }
    } catch {
      // A failed check does not hold up the start.
    }
    await startProper();
  }, [startProper]);

  const onStopServer = useCallback(async () => {
    const i = latest.current;
    const id = stateRef.current.generationId;
    const target = id ? { generationId: id } : { serverKey: server_key_of(i.apiBaseName, i.apiType) };
    try {
      await backend.servers.stop(target);
    } catch (e) {
      show_error_toast(e, "Failed to stop server");
      return;
    }
    setState((s) => ({ ...s, ...STOPPED_PREVIEW }));
    note_stopped(id ?? server_key_of(i.apiBaseName, i.apiType));
    toast.info("Server stopped");
    void servers_store.getState().refresh();
  }, []);

  const onExposureChange = useCallback((mode: ExposureMode, publicPort: number | null, lanIp?: string | null) => {
    setState((s) => ({
      ...s,
      exposureMode: mode,
      publicPort,
      // The address comes with the change; local mode has none.
      ...(mode === "local" ? { lanIp: null } : lanIp ? { lanIp } : {}),
    }));
  }, []);

  const onConflictAction = useCallback(
    async (action: ConflictAction) => {
      const held = conflict;
      setConflict(null);
      if (!held || action === "cancel") return;
      if (action === "open") {
        const port = known_port(held.port);
        if (port !== null) open_external(local_url(port));
        setState((s) => ({ ...s, serverRunning: true, serverPort: port }));
        return;
      }
      try {
        await backend.servers.stop({ generationId: held.generation_id });
      } catch {
        return;
      }
      if (held.generation_id) note_stopped(held.generation_id);
      await startProper();
    },
    [conflict, startProper],
  );

  const onConflictClose = useCallback(() => setConflict(null), []);

  return { state, conflict, onStartServer, onStopServer, onExposureChange, onConflictAction, onConflictClose };
}
