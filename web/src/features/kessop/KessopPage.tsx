import { ArrowLeft, ArrowRight, Code2, Loader2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import { auto_bundle_name } from "@/lib/wizard/auto_names";
import { default_ports, engine_id_of } from "@/lib/wizard/engine_catalog";
import {
  bare_name,
  type ConnectionStatus,
  type DbConfig,
  type TableEntry,
  type ValidationRecord,
  type WizardState,
} from "@/lib/wizard/wizard_state";
import { Button } from "@/ui/Button";
import { useDraftBinding } from "./draft/useDraftBinding";
import { SNAPSHOT_KEY, page_start, read_snapshot } from "./snapshot";
import { StepBar } from "./StepBar";
import { can_jump_to, last_step, step_index, step_table } from "./step_table";
import { open_connection, type ConnectionPurpose, type ConnectionTarget } from "./steps/connection/connection_sequence";
import { sync_field_mapping } from "./steps/field_mapping/field_mapping";
import { compose_generation } from "./steps/generate/generation_request";
import { useTableList } from "./steps/tables/useTableList";
import { InputChangedBanner } from "./support/InputChangedBanner";
import { ReconnectDatabaseDialog } from "./support/ReconnectDatabaseDialog";
import { RestartNeededDialog } from "./support/RestartNeededDialog";
import { guarded_change, type InputChangeGuardOptions } from "./support/useInputChangeGuard";
import { prune_abac_rules, sync_mcp_config } from "./table_sync";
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
  // The cloud draft's id while no local draft is active; fixed for this visit.
  const [publishDraftId] = useState(() => crypto.randomUUID());

  const [undo, setUndo] = useState<UndoSnapshot | null>(null);
  const [bannerShown, setBannerShown] = useState(false);
  const [restartOpen, setRestartOpen] = useState(false);
  const restartAnswer = useRef<((ok: boolean) => void) | null>(null);
  const [reconnectOpen, setReconnectOpen] = useState(false);

  // The snapshot is read once; the key goes after the first render.
  useEffect(() => {
    if (start.fromSnapshot) sessionStorage.removeItem(SNAPSHOT_KEY);
  }, [start.fromSnapshot]);

  const step = w.currentStep;
  const reached = useCallback((k: number) => setFurthest((f) => Math.max(f, k)), []);
  const goTo = useCallback(
    (k: number) => {
      setW({ currentStep: k });
      reached(k);
    },
    [setW, reached],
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
    if (generationId)
      void backend.servers.stop({ generationId }).catch((e: unknown) => show_error_toast(e, "Failed to stop server"));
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
    toast.info("Reconnect database to continue", {
      action: { label: "Reconnect", onClick: () => setReconnectOpen(true) },
    });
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
  const { activeDraftId, createDraftFor, detach } = useDraftBinding({
    w,
    wRef,
    setW,
    onHydrated: reached,
    draftIdQuery,
    fromSnapshot: start.fromSnapshot,
  });

  const pickEngine = async (engine: string) => {
    const applied = await guarded(() => {
      setW((s) => ({
        selectedDb: engine,
        dbConfig: { ...s.dbConfig, port: default_ports[engine] ?? "" },
        insecureAck: null,
      }));
      connectionEdited();
    });
    if (applied && activeDraftId === null) await createDraftFor(engine);
  };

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
              .map((t) =>
                typeof t === "string" ? t : t && typeof t === "object" ? (t as { table?: unknown }).table : undefined,
              )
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
      if (mcpConfig === s.mcpConfig && abacPolicy === s.abacPolicy && fieldMappingByTable === s.fieldMappingByTable)
        return {};
      return { mcpConfig, abacPolicy, fieldMappingByTable };
    });
  }, [w.selectedTables, setW]);

  // ---- tables ----
  const tables = useTableList({
    w,
    wRef,
    setW,
    connectionStatus,
    setAvailableTables,
    setTablesLoading,
    guarded,
    ensureConnected,
  });

  // ---- navigation ----
  const row = step_table[step]!;
  const conn = { connectionStatus, validation };
  const blocked = row.blocked_by?.(w, conn) ?? null;
  const canAdvanceHere = blocked === null;
  const locked = publish_locked(publishLock);
  const jump = useMemo(
    () => ({
      currentStep: step,
      furthestStep: furthest,
      generated: w.generated,
      publishLocked: locked,
      canAdvanceCurrent: canAdvanceHere,
    }),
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
      refresh: () => void tables.refresh(),
      toggle: tables.toggle,
      changeSchemas: tables.changeSchemas,
      dropped: tables.dropped,
      changeColumns: tables.changeColumns,
      columnsLoaded: tables.columnsLoaded,
    },
    generation,
    setGeneration,
    generationRequest: () => compose_generation(step_table, w, availableTables),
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
      {/* The heading scrolls with the steps: on a short window the steps get the whole height. */}
      <div className="min-h-0 flex-1 overflow-auto">
        <header className="border-b px-6 py-4">
          <h1 className="text-2xl font-semibold">Pelmora</h1>
          <p className="text-sm text-muted-foreground">
            Generate APIs from your local databases — offline, air-gapped.
          </p>
        </header>
        <div className="space-y-4 px-6 py-4">
          {bannerShown ? <InputChangedBanner onUndo={doUndo} onDismiss={() => setBannerShown(false)} /> : null}
          {pickupShown ? (
            <div className="flex gap-2 rounded-md border bg-muted/40 p-3 text-sm">
              <Code2 className="mt-0.5 h-4 w-4 shrink-0" />
              <p>
                <b>Imported bundle "{pickupBundle}"</b> — connect your database below, then start the preview server
                from the final step.{" "}
                <i>For a one-step run, use the cloud-pickup landing page's "Run preview" button.</i>
              </p>
            </div>
          ) : null}
          <StepBar current={step} canJump={(k) => can_jump_to(k, jump)} onJump={goTo} />
          <div data-testid="step-content" data-step={step}>
            <StepView page={page} />
          </div>
        </div>
      </div>
      <div className="flex shrink-0 items-center gap-3 border-t bg-background px-6 py-3">
        <Button
          variant="outline"
          disabled={step === 0 || (row.held_by_publish_lock && locked)}
          onClick={() => goTo(step - 1)}
        >
          <ArrowLeft className="h-4 w-4" /> Back
        </Button>
        <div className="flex min-w-0 flex-1 flex-wrap justify-center gap-3 text-xs text-muted-foreground">
          {statusTexts.map((t) => (
            <span key={t} className="flex items-center gap-1">
              <Loader2 className="h-3 w-3 animate-spin" />
              {t}
            </span>
          ))}
          {/* Beside Next whatever the window's height: the step's own note may be scrolled away. */}
          {blocked !== null && step < last_step ? (
            <span className="text-center text-amber-700" data-testid="next-blocked">
              {blocked}
            </span>
          ) : null}
        </div>
        {step < last_step ? (
          <Button disabled={nextDisabled} onClick={() => void next()} data-testid="wizard-next">
            {nextLabel}
          </Button>
        ) : null}
      </div>
      {restartOpen ? (
        <RestartNeededDialog
          open
          port={serverPort}
          onConfirm={() => answerRestart(true)}
          onCancel={() => answerRestart(false)}
        />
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
            detach();
          }}
        />
      ) : null}
    </div>
  );
}
