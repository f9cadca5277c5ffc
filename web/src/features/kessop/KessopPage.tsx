import { ArrowLeft, ArrowRight, Code2, Loader2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import { DRAFTS_EVICTED, is_live, useDrafts } from "@/lib/drafts/useDrafts";
import { sanitize_db_config } from "@/lib/draftSanitize";
import { save_failure_text, save_status_store, type SaveState } from "@/lib/save_status_store";
import { auto_bundle_name, auto_draft_name, is_auto_named } from "@/lib/wizard/auto_names";
import { default_ports, engine_id_of } from "@/lib/wizard/engine_catalog";
import {
  bare_name,
  wizard_state_keys,
  type ConnectionStatus,
  type DbConfig,
  type TableEntry,
  type ValidationRecord,
  type WizardState,
} from "@/lib/wizard/wizard_state";
import { Button } from "@/ui/Button";
import { SNAPSHOT_KEY, hydrated_state, page_start, read_snapshot } from "./snapshot";
import { StepBar } from "./StepBar";
import { can_jump_to, last_step, step_index, step_table } from "./step_table";
import { open_connection, type ConnectionPurpose, type ConnectionTarget } from "./steps/connection/connection_sequence";
import { sync_field_mapping } from "./steps/field_mapping/field_mapping";
import { normalise_tables, same_schemas } from "./steps/tables/data_source";
import { InputChangedBanner } from "./support/InputChangedBanner";
import { ReconnectDatabaseDialog } from "./support/ReconnectDatabaseDialog";
import { RestartNeededDialog } from "./support/RestartNeededDialog";
import { guarded_change, type InputChangeGuardOptions } from "./support/useInputChangeGuard";
import { useSchemaCache, type SchemaCacheKey } from "./support/useSchemaCache";
import { prune_abac_rules, sync_mcp_config } from "./table_sync";
import { useChangeMark } from "./useChangeMark";
import {
  default_generation_state,
  publish_locked,
  type GenerationPageState,
  type PublishLockState,
  type SetWizardState,
  type StepId,
  type Updater,
  type WizardPage,
  type WizardPatch,
} from "./wizard_flow";

/** What Undo puts back after a change cleared the generated output. */
interface UndoSnapshot {
  generated: boolean;
  result: WizardState["result"];
  db: string | null;
  dbConfig: DbConfig;
  bundleName: string;
  bundleNameDirty: boolean;
  tables: string[];
  api: WizardState["selectedApiType"];
  columns: Record<string, string[]>;
  query: string;
  schemas: string[];
  lang: WizardState["selectedLanguage"];
  mcp: WizardState["mcpConfig"];
  abac: WizardState["abacPolicy"];
  fieldMapping?: WizardState["fieldMappingByTable"];
}

const SAVE_RETRY_FIRST_MS = 2000;
const SAVE_RETRY_MAX_MS = 60000;
const EVICTED_TEXT = "You hit the 50-draft cap; the oldest was moved to Trash.";

const cache_key = (c: Partial<DbConfig>): SchemaCacheKey => ({
  host: c.host ?? "",
  port: c.port ?? "",
  database: c.database ?? "",
  username: c.username ?? "",
});

/** Only the password differs between the two configurations. */
function only_password_changed(a: Partial<DbConfig>, b: Partial<DbConfig>): boolean {
  const keys: (keyof DbConfig)[] = [
    "host",
    "port",
    "database",
    "username",
    "region",
    "accessKeyId",
    "secretAccessKey",
    "account",
    "warehouse",
    "schema",
    "role",
    "useSsl",
  ];
  return keys.every((k) => a[k] === b[k]);
}

/** The state as the autosave writes it: all keys in order, the connection sanitised. */
function saved_state(w: WizardState): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of wizard_state_keys) out[k] = w[k];
  out.dbConfig = sanitize_db_config(w.selectedDb, w.dbConfig);
  return out;
}

export function KessopPage() {
  const [params] = useSearchParams();
  const draftIdQuery = params.get("draftId");
  const cloneFrom = params.get("clone_from");
  const fromPickup = params.get("from_pickup");
  const pickupBundle = params.get("bundle");

  // ---- state ----
  const [start] = useState(() => page_start(read_snapshot(sessionStorage)));
  const [w, setWState] = useState<WizardState>(start.state);
  const wRef = useRef(w);
  wRef.current = w;
  const setW = useCallback<SetWizardState>((patch) => {
    setWState((s) => {
      const p = typeof patch === "function" ? patch(s) : patch;
      const next = { ...s, ...p };
      wRef.current = next;
      return next;
    });
  }, []);

  const [connectionStatus, setConnectionStatus] = useState<ConnectionStatus>(start.connectionStatus);
  const [validation, setValidation] = useState<ValidationRecord | null>(null);
  const [availableSchemas, setAvailableSchemas] = useState<string[]>(start.availableSchemas);
  const [schemasLoading, setSchemasLoading] = useState(false);
  const attempt = useRef(0);

  const [availableTables, setAvailableTables] = useState<TableEntry[]>([]);
  const [tablesLoading, setTablesLoading] = useState(false);
  const tablesRun = useRef(0);

  const [generation, setGenerationState] = useState<GenerationPageState>(default_generation_state);
  const setGeneration = useCallback((next: Updater<GenerationPageState>) => setGenerationState(next), []);
  const generateRef = useRef<(() => Promise<void>) | null>(null);
  const registerGenerate = useCallback((run: (() => Promise<void>) | null) => {
    generateRef.current = run;
  }, []);

  const [serverRunning, setServerRunning] = useState(start.serverRunning);
  const [serverPort] = useState<number | null>(start.serverPort);
  const [publishLock, setPublishLock] = useState<PublishLockState>({ publishState: "idle", saveState: "idle" });

  const [furthest, setFurthest] = useState(start.state.currentStep);
  const [activeDraftId, setActiveDraftId] = useState<string | null>(null);
  // The cloud draft's id while no local draft is active; fixed for this visit.
  const [publishDraftId] = useState(() => crypto.randomUUID());
  const [saveStatus, setSaveStatus] = useState<SaveState>("saved");
  const [lastSavedAt, setLastSavedAt] = useState<number | undefined>(undefined);
  const [saveFailure, setSaveFailure] = useState<string | undefined>(undefined);
  const [hydrating, setHydrating] = useState(false);

  const [undo, setUndo] = useState<UndoSnapshot | null>(null);
  const [bannerShown, setBannerShown] = useState(false);
  const [restartOpen, setRestartOpen] = useState(false);
  const restartAnswer = useRef<((ok: boolean) => void) | null>(null);
  const [reconnectOpen, setReconnectOpen] = useState(false);

  const drafts = useDrafts();
  const cache = useSchemaCache();

  // The snapshot is read once; the key goes after the first render.
  useEffect(() => {
    if (start.fromSnapshot) sessionStorage.removeItem(SNAPSHOT_KEY);
  }, [start.fromSnapshot]);

  const step = w.currentStep;
  const goTo = useCallback(
    (k: number) => {
      setW({ currentStep: k });
      setFurthest((f) => Math.max(f, k));
    },
    [setW],
  );

  // ---- input-change guard ----
  const onInvalidate = useCallback(() => {
    // Built from this render's values: the ones before the change.
    setUndo({
      generated: w.generated,
      result: w.result,
      db: w.selectedDb,
      dbConfig: w.dbConfig,
      bundleName: w.bundleName,
      bundleNameDirty: w.bundleNameDirty,
      tables: w.selectedTables,
      api: w.selectedApiType,
      columns: w.selectedColumnsByTable,
      query: w.customQuery,
      schemas: w.selectedSchemas,
      lang: w.selectedLanguage,
      mcp: w.mcpConfig,
      abac: w.abacPolicy,
      fieldMapping: w.fieldMappingByTable,
    });
    setW({ generated: false, result: null });
    setBannerShown(true);
  }, [w, setW]);
  // A new result answers the notice: the output it says was cleared is there again.
  useEffect(() => {
    if (w.generated) setBannerShown(false);
  }, [w.generated]);

  const stopPreview = useCallback(() => {
    const generationId = wRef.current.result?.generation_id;
    setServerRunning(false);
    if (generationId) void backend.servers.stop({ generationId }).catch((e: unknown) => show_error_toast(e, "Failed to stop server"));
  }, []);

  const onConfirmNeeded = useCallback(
    () =>
      new Promise<boolean>((resolve) => {
        restartAnswer.current = resolve;
        setRestartOpen(true);
      }),
    [],
  );
  const answerRestart = (ok: boolean) => {
    const answer = restartAnswer.current;
    restartAnswer.current = null;
    setRestartOpen(false);
    answer?.(ok);
    if (ok) stopPreview();
  };

  const guardOpts: InputChangeGuardOptions = {
    isGenerated: w.generated,
    previewRunning: serverRunning,
    onInvalidate,
    onConfirmNeeded,
  };
  /** Applies `apply` through the guard; resolves with whether it ran. */
  const guarded = (apply: () => void) => guarded_change(guardOpts, apply, undefined);
  const setGuarded = (patch: WizardPatch) => void guarded(() => setW(patch));

  const doUndo = () => {
    if (!undo) return;
    setW({
      generated: undo.generated,
      result: undo.result,
      selectedDb: undo.db,
      dbConfig: undo.dbConfig,
      bundleName: undo.bundleName,
      bundleNameDirty: undo.bundleNameDirty,
      selectedTables: undo.tables,
      selectedApiType: undo.api,
      selectedColumnsByTable: undo.columns,
      customQuery: undo.query,
      selectedSchemas: undo.schemas,
      selectedLanguage: undo.lang,
      mcpConfig: undo.mcp,
      abacPolicy: undo.abac,
      ...(undo.fieldMapping ? { fieldMappingByTable: undo.fieldMapping } : {}),
    });
    setBannerShown(false);
  };

  // ---- connection ----
  const ensureConnected = useCallback(() => {
    if (connectionStatus === "success") return true;
    toast.info("Reconnect database to continue", { action: { label: "Reconnect", onClick: () => setReconnectOpen(true) } });
    return false;
  }, [connectionStatus]);

  const connectionTarget: ConnectionTarget = {
    begin: () => {
      const mine = ++attempt.current;
      return () => mine === attempt.current;
    },
    setStatus: setConnectionStatus,
    setValidation,
    setAvailableSchemas,
    setAvailableTables,
    setSchemasLoading,
    setState: setW,
    goTo: (id) => goTo(step_index(id)),
  };
  const openConnection = (purpose: ConnectionPurpose, engine: string | null, config: DbConfig) =>
    open_connection(purpose, engine, config, connectionTarget);

  const connectDatabase = () => openConnection("connect", w.selectedDb, w.dbConfig);

  const resumeConnection = async (password: string) => {
    const config = { ...wRef.current.dbConfig, password };
    setW({ dbConfig: config, insecureAck: null });
    setReconnectOpen(false);
    await openConnection("resume", wRef.current.selectedDb, config);
  };

  /** Any edit of the connection makes the last validation stale: answers still out are dropped. */
  const connectionEdited = () => {
    attempt.current++;
    setConnectionStatus("idle");
    setSchemasLoading(false);
  };

  const onConfigChange = (next: DbConfig) => {
    const apply = () => {
      setW({ dbConfig: next });
      connectionEdited();
    };
    if (only_password_changed(w.dbConfig, next)) apply();
    else void guarded(apply);
  };

  // ---- drafts: creation, hydration, autosave, naming ----
  const creating = useRef(false);
  const createDraftFor = async (engine: string) => {
    // A second pick while the first draft is being made must not make another.
    if (creating.current) return;
    creating.current = true;
    try {
      const reply = await drafts.createDraft({ selectedDb: engine });
      const id = reply?.draft_id;
      if (typeof id !== "string") return;
      setActiveDraftId(id);
      // Creating it saved it: the footer counts from here.
      setLastSavedAt(Date.now());
      const url = new URL(window.location.href);
      url.searchParams.set("draftId", id);
      // The router is not told: a reload opens the new draft.
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    } catch {
      // Silent: the next engine pick tries again.
    } finally {
      creating.current = false;
    }
  };

  const pickEngine = async (engine: string) => {
    const applied = await guarded(() => {
      setW((s) => ({ selectedDb: engine, dbConfig: { ...s.dbConfig, port: default_ports[engine] ?? "" }, insecureAck: null }));
      connectionEdited();
    });
    if (applied && activeDraftId === null) await createDraftFor(engine);
  };

  const hydrate = useCallback(
    (id: string) => {
      setHydrating(true);
      setTimeout(() => setHydrating(false), 0);
      const draft = drafts.drafts.find((d) => d.draft_id === id);
      if (!draft) return;
      const next = hydrated_state(draft.state, wRef.current);
      setW(next);
      setFurthest((f) => Math.max(f, next.currentStep));
      setActiveDraftId(id);
      if (typeof draft.updated_at === "number" && draft.updated_at > 0) setLastSavedAt(draft.updated_at);
    },
    [drafts.drafts, setW],
  );

  // A draft named in the address opens once the list holds it.
  useEffect(() => {
    if (start.fromSnapshot || !draftIdQuery || draftIdQuery === activeDraftId) return;
    const listed = drafts.drafts.find((d) => d.draft_id === draftIdQuery);
    if (listed && is_live(listed)) hydrate(draftIdQuery);
  }, [draftIdQuery, drafts.drafts, activeDraftId, start.fromSnapshot, hydrate]);

  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const retryDelay = useRef(SAVE_RETRY_FIRST_MS);
  const saveNow = useCallback(
    (id: string) => {
      const cur = wRef.current;
      setSaveStatus("saving");
      drafts.saveDraft(id, saved_state(cur), cur.currentStep).then(
        () => {
          retryDelay.current = SAVE_RETRY_FIRST_MS;
          setSaveStatus("saved");
          setLastSavedAt(Date.now());
        },
        (e: unknown) => {
          setSaveFailure(save_failure_text(e));
          setSaveStatus("error");
          // The footer promises a retry: back off, and let any newer change save first.
          const delay = retryDelay.current;
          retryDelay.current = Math.min(delay * 2, SAVE_RETRY_MAX_MS);
          if (retryTimer.current !== null) clearTimeout(retryTimer.current);
          retryTimer.current = setTimeout(() => {
            retryTimer.current = null;
            if (activeRef.current === id) saveNowRef.current(id);
          }, delay);
        },
      );
    },
    [drafts],
  );
  const saveNowRef = useRef(saveNow);
  saveNowRef.current = saveNow;
  const activeRef = useRef(activeDraftId);
  activeRef.current = activeDraftId;

  // Every key the draft holds, so a key added to the state is saved without another edit here.
  const savedChange = useChangeMark(w, wizard_state_keys);
  useEffect(() => {
    if (!activeDraftId || wRef.current.currentStep === step_index("engine") || hydrating) return;
    if (retryTimer.current !== null) {
      clearTimeout(retryTimer.current);
      retryTimer.current = null;
    }
    saveNowRef.current(activeDraftId);
  }, [activeDraftId, hydrating, savedChange]);

  useEffect(
    () => () => {
      if (retryTimer.current !== null) clearTimeout(retryTimer.current);
    },
    [],
  );

  useEffect(() => {
    save_status_store.getState().setSaveStatus(activeDraftId ? saveStatus : "idle", lastSavedAt, saveFailure);
  }, [activeDraftId, saveStatus, lastSavedAt, saveFailure]);
  useEffect(() => () => save_status_store.getState().setSaveStatus("idle", undefined), []);

  const renaming = useRef<string | null>(null);
  const { renameDraft } = drafts;
  useEffect(() => {
    if (!activeDraftId || hydrating) return;
    const draft = drafts.drafts.find((d) => d.draft_id === activeDraftId);
    if (!draft || !is_auto_named(draft.name)) return;
    const name = auto_draft_name(w.selectedDb, w.selectedTables, w.selectedApiType, w.tableMode, w.customQuery);
    if (name === draft.name || renaming.current === `${activeDraftId}\n${name}`) return;
    renaming.current = `${activeDraftId}\n${name}`;
    void renameDraft(activeDraftId, name)
      .catch(() => undefined)
      .finally(() => {
        if (renaming.current === `${activeDraftId}\n${name}`) renaming.current = null;
      });
  }, [activeDraftId, hydrating, drafts.drafts, renameDraft, w.selectedDb, w.selectedTables, w.selectedApiType, w.tableMode, w.customQuery]);

  useEffect(() => {
    const onEvicted = () =>
      toast.warning(EVICTED_TEXT, { action: { label: "View Trash", onClick: () => window.location.assign("/drafts/trash") } });
    window.addEventListener(DRAFTS_EVICTED, onEvicted);
    return () => window.removeEventListener(DRAFTS_EVICTED, onEvicted);
  }, []);

  // ---- pickup, clone, bundle name, per-table records ----
  const pickupShown = fromPickup === "1" && !!pickupBundle;
  useEffect(() => {
    if (fromPickup === "1" && pickupBundle) setW({ bundleName: pickupBundle, bundleNameDirty: true });
  }, [fromPickup, pickupBundle, setW]);

  useEffect(() => {
    if (!cloneFrom) return;
    let live = true;
    backend.history.get(cloneFrom).then(
      (reply) => {
        if (!live || !reply || typeof reply !== "object") return;
        const rec = reply as Record<string, unknown>;
        const patch: WizardPatch = {
          selectedDb: engine_id_of(rec.dbKind ?? rec.db_kind),
          selectedApiType: (rec.generatorType ?? rec.generator_type ?? null) as WizardState["selectedApiType"],
        };
        const selections = rec.tableSelections ?? rec.table_selections;
        try {
          const parsed: unknown = typeof selections === "string" ? JSON.parse(selections) : selections;
          if (Array.isArray(parsed)) {
            patch.selectedTables = parsed
              .map((t) => (typeof t === "string" ? t : t && typeof t === "object" ? (t as { table?: unknown }).table : undefined))
              .filter((t): t is string => typeof t === "string");
          }
        } catch {
          // A table list that does not parse is ignored.
        }
        setW(patch);
      },
      (e: unknown) => {
        if (live) show_error_toast(e, "Clone failed");
      },
    );
    return () => {
      live = false;
    };
  }, [cloneFrom, setW]);

  const bundleRun = useRef(0);
  useEffect(() => {
    if (w.bundleNameDirty) return;
    const mine = ++bundleRun.current;
    if (w.selectedTables.length > 1) {
      void auto_bundle_name(w.selectedTables.map(bare_name), w.selectedApiType).then((name) => {
        // An older digest never overwrites a newer one.
        if (mine === bundleRun.current && !wRef.current.bundleNameDirty) setW({ bundleName: name });
      });
    } else {
      setW({ bundleName: "" });
    }
  }, [w.selectedTables, w.selectedApiType, w.bundleNameDirty, setW]);

  useEffect(() => {
    setW((s) => {
      const mcpConfig = sync_mcp_config(s.selectedTables, s.mcpConfig);
      const abacPolicy = prune_abac_rules(s.selectedTables, s.abacPolicy);
      const fieldMappingByTable = sync_field_mapping(s.selectedTables, s.fieldMappingByTable);
      if (mcpConfig === s.mcpConfig && abacPolicy === s.abacPolicy && fieldMappingByTable === s.fieldMappingByTable) return {};
      return { mcpConfig, abacPolicy, fieldMappingByTable };
    });
  }, [w.selectedTables, setW]);

  // ---- tables ----
  const { host, port, database, username } = w.dbConfig;
  const loadTables = useCallback(
    async (forced: boolean) => {
      const mine = ++tablesRun.current;
      const cur = wRef.current;
      if (connectionStatus !== "success" || cur.selectedSchemas.length === 0) {
        setAvailableTables([]);
        setTablesLoading(false);
        return;
      }
      const key = cache_key(cur.dbConfig);
      const schemas = cur.selectedSchemas;
      if (!forced) {
        const hit = await cache.get(key);
        if (mine !== tablesRun.current) return;
        if (hit.hit && same_schemas(hit.data?.schemas, schemas) && Array.isArray(hit.data?.tables)) {
          setAvailableTables(normalise_tables(hit.data.tables));
          setTablesLoading(false);
          return;
        }
      }
      setTablesLoading(true);
      try {
        const reply = (await backend.db.tables(schemas)) as { tables?: unknown } | null;
        // A later load owns the list.
        if (mine !== tablesRun.current) return;
        const raw = Array.isArray(reply?.tables) ? (reply.tables as unknown[]) : [];
        setAvailableTables(normalise_tables(raw));
        // The list shows at once; storing it never holds the step (a long listing takes a while).
        void cache.put(key, { tables: raw, schemas });
      } catch (e) {
        if (mine !== tablesRun.current) return;
        show_error_toast(e, "Failed to fetch tables");
        setAvailableTables([]);
      }
      if (mine === tablesRun.current) setTablesLoading(false);
    },
    [connectionStatus, cache],
  );

  useEffect(() => {
    void loadTables(false);
  }, [loadTables, w.selectedSchemas, host, port, database, username]);

  const refreshTables = async () => {
    if (!ensureConnected()) return;
    await cache.invalidate(cache_key(w.dbConfig));
    await loadTables(true);
  };

  const toggleTable = (q: string) => {
    void guarded(() =>
      setW((s) => {
        const columns = { ...s.selectedColumnsByTable };
        delete columns[q];
        const selectedTables = s.selectedTables.includes(q) ? s.selectedTables.filter((t) => t !== q) : [...s.selectedTables, q];
        return { selectedTables, selectedColumnsByTable: columns };
      }),
    );
  };

  const changeColumns = (q: string, cols: string[] | undefined) => {
    const next = { ...w.selectedColumnsByTable };
    // No entry means all columns; an empty choice stays, so the step can refuse it.
    if (cols === undefined) delete next[q];
    else next[q] = cols;
    setGuarded({ selectedColumnsByTable: next });
  };

  const columnsLoaded = useCallback((q: string, columns: string[], columnTypes: Record<string, string>) => {
    setAvailableTables((list) => list.map((t) => (t.qualified === q ? { ...t, columns, columnTypes } : t)));
  }, []);

  // ---- navigation ----
  const row = step_table[step]!;
  const conn = { connectionStatus, validation };
  const canAdvanceHere = row.can_advance(w, conn);
  const locked = publish_locked(publishLock);
  const jump = useMemo(
    () => ({ currentStep: step, furthestStep: furthest, generated: w.generated, publishLocked: locked, canAdvanceCurrent: canAdvanceHere }),
    [step, furthest, w.generated, locked, canAdvanceHere],
  );

  const page: WizardPage = {
    state: w,
    setState: setW,
    setGuarded,
    goTo: (id: StepId) => goTo(step_index(id)),
    ensureConnected,
    activeDraftId,
    publishDraftId,
    pickEngine: (id) => void pickEngine(id),
    connection: {
      ...conn,
      availableSchemas,
      schemasLoading,
      connect: () => void connectDatabase(),
      onConfigChange,
      openReconnect: () => setReconnectOpen(true),
    },
    tables: {
      available: availableTables,
      loading: tablesLoading,
      refresh: () => void refreshTables(),
      toggle: toggleTable,
      changeColumns,
      columnsLoaded,
    },
    generation,
    setGeneration,
    registerGenerate,
    generate: async () => {
      await generateRef.current?.();
    },
    setPublishLock,
  };

  const next = async () => {
    if (row.before_next && !(await row.before_next(page))) return;
    if (step < last_step) goTo(step + 1);
  };

  const nextDisabled = !canAdvanceHere || generation.generating || tablesLoading;
  const nextLabel = row.next_label?.(page) ?? (
    <>
      Next <ArrowRight className="h-4 w-4" />
    </>
  );

  const statusTexts: string[] = [];
  if (connectionStatus === "testing") statusTexts.push(" Testing connection...");
  if (schemasLoading) statusTexts.push(" Loading schemas...");
  if (tablesLoading) statusTexts.push(" Loading tables...");
  if (generation.generating) statusTexts.push(" Generating...");
  if (generation.filesLoading && !generation.generating) statusTexts.push(" Loading bundle files...");

  const StepView = row.component;
  const engine = w.selectedDb;

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="kessop-page">
      <header className="shrink-0 border-b px-6 py-4">
        <h1 className="text-2xl font-semibold">Pelmora</h1>
        <p className="text-sm text-muted-foreground">Generate APIs from your local databases — offline, air-gapped.</p>
      </header>
      <div className="min-h-0 flex-1 space-y-4 overflow-auto px-6 py-4">
        {bannerShown ? <InputChangedBanner onUndo={doUndo} onDismiss={() => setBannerShown(false)} /> : null}
        {pickupShown ? (
          <div className="flex gap-2 rounded-md border bg-muted/40 p-3 text-sm">
            <Code2 className="mt-0.5 h-4 w-4 shrink-0" />
            <p>
              <b>Imported bundle "{pickupBundle}"</b> — connect your database below, then start the preview server from the final step.{" "}
              <i>For a one-step run, use the cloud-pickup landing page's "Run preview" button.</i>
            </p>
          </div>
        ) : null}
        <StepBar current={step} canJump={(k) => can_jump_to(k, jump)} onJump={goTo} />
        <div data-testid="step-content" data-step={step}>
          <StepView page={page} />
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-3 border-t bg-background px-6 py-3">
        <Button variant="outline" disabled={step === 0 || (row.held_by_publish_lock && locked)} onClick={() => goTo(step - 1)}>
          <ArrowLeft className="h-4 w-4" /> Back
        </Button>
        <div className="flex min-w-0 flex-1 flex-wrap justify-center gap-3 text-xs text-muted-foreground">
          {statusTexts.map((t) => (
            <span key={t} className="flex items-center gap-1">
              <Loader2 className="h-3 w-3 animate-spin" />
              {t}
            </span>
          ))}
        </div>
        {step < last_step ? (
          <Button disabled={nextDisabled} onClick={() => void next()} data-testid="wizard-next">
            {nextLabel}
          </Button>
        ) : null}
      </div>
      {restartOpen ? (
        <RestartNeededDialog open port={serverPort} onConfirm={() => answerRestart(true)} onCancel={() => answerRestart(false)} />
      ) : null}
      {reconnectOpen ? (
        <ReconnectDatabaseDialog
          open
          engine={engine}
          config={w.dbConfig}
          onSubmit={resumeConnection}
          onCancel={() => {
            setReconnectOpen(false);
            // Detached: nothing more is saved into that draft; the address's draft opens again.
            setActiveDraftId(null);
          }}
        />
      ) : null}
    </div>
  );
}
