// The page's binding to its draft: creation on the first engine pick, opening the draft the
// address names, the autosave with its retry, the automatic name and the eviction notice.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { toast } from "sonner";
import { DRAFTS_EVICTED, draft_body, is_live, useDrafts, type DraftRecord } from "@/lib/drafts/useDrafts";
import { sanitize_db_config } from "@/lib/draftSanitize";
import { save_failure_text, save_status_store, type SaveState } from "@/lib/save_status_store";
import { auto_draft_name, is_auto_named } from "@/lib/wizard/auto_names";
import { wizard_state_keys, type WizardState } from "@/lib/wizard/wizard_state";
import { hydrated_state } from "../snapshot";
import { step_index } from "../step_table";
import { useChangeMark } from "../useChangeMark";
import type { SetWizardState } from "../wizard_flow";

const SAVE_RETRY_FIRST_MS = 2000;
const SAVE_RETRY_MAX_MS = 60000;
const EVICTED_TEXT = "You hit the 50-draft cap; the oldest was moved to Trash.";

/** The state as the autosave writes it: all keys in order, the connection sanitised. */
function saved_state(w: WizardState): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of wizard_state_keys) out[k] = w[k];
  out.dbConfig = sanitize_db_config(w.selectedDb, w.dbConfig);
  return out;
}

export interface DraftBindingInput {
  w: WizardState;
  /** The latest state, also between renders. */
  wRef: RefObject<WizardState>;
  setW: SetWizardState;
  /** A draft was opened at this step. */
  onHydrated: (step: number) => void;
  draftIdQuery: string | null;
  /** A session snapshot opened the page: the address's draft is not opened over it. */
  fromSnapshot: boolean;
}

export function useDraftBinding({ w, wRef, setW, onHydrated, draftIdQuery, fromSnapshot }: DraftBindingInput) {
  const [activeDraftId, setActiveDraftId] = useState<string | null>(null);
  const [saveStatus, setSaveStatus] = useState<SaveState>("saved");
  const [lastSavedAt, setLastSavedAt] = useState<number | undefined>(undefined);
  const [saveFailure, setSaveFailure] = useState<string | undefined>(undefined);
  const [hydrating, setHydrating] = useState(false);

  const drafts = useDrafts();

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

  const hydrate = useCallback(
    (id: string) => {
      const open = (draft: DraftRecord) => {
        setHydrating(true);
        setTimeout(() => setHydrating(false), 0);
        const next = hydrated_state(draft.state, wRef.current);
        setW(next);
        onHydrated(next.currentStep);
        setActiveDraftId(id);
        if (typeof draft.updated_at === "number" && draft.updated_at > 0) setLastSavedAt(draft.updated_at);
      };
      const listed = drafts.drafts.find((d) => d.draft_id === id);
      if (!listed) return;
      // A large draft is listed as its summary: its state is fetched before it opens.
      if (listed.state_omitted) void draft_body(listed).then(open, () => {});
      else open(listed);
    },
    [drafts.drafts, setW, wRef, onHydrated],
  );

  // A draft named in the address opens once the list holds it.
  useEffect(() => {
    if (fromSnapshot || !draftIdQuery || draftIdQuery === activeDraftId) return;
    const listed = drafts.drafts.find((d) => d.draft_id === draftIdQuery);
    if (listed && is_live(listed)) hydrate(draftIdQuery);
  }, [draftIdQuery, drafts.drafts, activeDraftId, fromSnapshot, hydrate]);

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
    [drafts, wRef],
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
  }, [activeDraftId, hydrating, savedChange, wRef]);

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
  }, [
    activeDraftId,
    hydrating,
    drafts.drafts,
    renameDraft,
    w.selectedDb,
    w.selectedTables,
    w.selectedApiType,
    w.tableMode,
    w.customQuery,
  ]);

  useEffect(() => {
    const onEvicted = () =>
      toast.warning(EVICTED_TEXT, {
        action: { label: "View Trash", onClick: () => window.location.assign("/drafts/trash") },
      });
    window.addEventListener(DRAFTS_EVICTED, onEvicted);
    return () => window.removeEventListener(DRAFTS_EVICTED, onEvicted);
  }, []);

  const detach = useCallback(() => setActiveDraftId(null), []);
  return { activeDraftId, createDraftFor, detach };
}
