// The drafts store: each screen makes its own instance; instances follow each other through
// the "drafts:changed" window event.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { backend } from "@/backend/client";
import type { Loose } from "@/backend/client";
import type { DraftRecord as Draft, SavedDraft } from "@/backend/replies";

export type DraftRecord = Loose<Draft> & Pick<Draft, "draft_id" | "revision">;
export type SaveReply = SavedDraft;

export const DRAFTS_CHANGED = "drafts:changed";
export const DRAFTS_EVICTED = "drafts:evicted";
export const SAVE_DEBOUNCE_MS = 2000;

export const is_live = (d: DraftRecord): boolean => !d.deleted_at;

export function new_draft_name(now: Date = new Date()): string {
  return `Untitled draft \u2013 ${now.toLocaleString()}`;
}

const find_draft = (list: DraftRecord[], id: string) => list.find((d) => d.draft_id === id);

/** The listed draft with its whole state, fetched when the list held only its summary. */
export async function draft_body(d: DraftRecord): Promise<DraftRecord> {
  if (!d.state_omitted) return d;
  const full: DraftRecord | null = await backend.drafts.get(d.draft_id);
  if (!full) throw new Error(`draft ${d.draft_id} not found`);
  return full;
}

const announce_changed = () => window.dispatchEvent(new CustomEvent(DRAFTS_CHANGED));

function announce_evicted(reply: unknown): void {
  const evicted = (reply as SaveReply | null)?._evicted_draft_id;
  if (evicted) window.dispatchEvent(new CustomEvent(DRAFTS_EVICTED, { detail: evicted }));
}

export interface DraftsStore {
  drafts: DraftRecord[];
  /** True once a list has arrived: before that an empty list means "not known yet". */
  loaded: boolean;
  createDraft(state?: Record<string, unknown>): Promise<SaveReply>;
  saveDraft(draftId: string, state: unknown, lastStep: number): Promise<void>;
  renameDraft(draftId: string, name: string): Promise<void>;
  deleteDraft(draftId: string): Promise<void>;
  restoreDraft(draftId: string): Promise<unknown>;
}

export function useDrafts(): DraftsStore {
  const [drafts, setDrafts] = useState<DraftRecord[]>([]);
  const [loaded, setLoaded] = useState(false);
  // The operations read the list as of the last render, or of the last reload when newer.
  const listRef = useRef<DraftRecord[]>(drafts);
  listRef.current = drafts;
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const reload = useCallback(async () => {
    try {
      const list: DraftRecord[] = await backend.drafts.list(true);
      if (Array.isArray(list)) {
        listRef.current = list;
        setDrafts(list);
        setLoaded(true);
      }
    } catch {
      // A failed load keeps the previous list; the next change event loads again.
    }
  }, []);

  useEffect(() => {
    void reload();
    const onChanged = () => void reload();
    window.addEventListener(DRAFTS_CHANGED, onChanged);
    return () => window.removeEventListener(DRAFTS_CHANGED, onChanged);
  }, [reload]);

  const createDraft = useCallback(
    async (state: Record<string, unknown> = {}) => {
      const reply = (await backend.drafts.save({
        draft_id: crypto.randomUUID(),
        name: new_draft_name(),
        state,
        revision: 1,
        base_revision: 0,
        last_step: 0,
      })) as SaveReply;
      await reload();
      announce_changed();
      // The cap may move the oldest draft to the trash on creation too; say so then as well.
      announce_evicted(reply);
      return reply;
    },
    [reload],
  );

  const saveDraft = useCallback(
    (draftId: string, state: unknown, lastStep: number) =>
      new Promise<void>((resolve, reject) => {
        const pending = timers.current.get(draftId);
        // The replaced call's promise never settles.
        if (pending !== undefined) clearTimeout(pending);
        const timer = setTimeout(() => {
          if (timers.current.get(draftId) === timer) timers.current.delete(draftId);
          const listed = find_draft(listRef.current, draftId);
          const payload = listed
            ? {
                draft_id: draftId,
                ...(listed.name != null ? { name: listed.name } : {}),
                state,
                revision: listed.revision + 1,
                base_revision: listed.revision,
                last_step: lastStep,
              }
            : { draft_id: draftId, state, revision: 1, base_revision: 0, last_step: lastStep };
          backend.drafts.save(payload).then(
            async (reply) => {
              await reload();
              announce_changed();
              resolve();
              announce_evicted(reply);
            },
            async (error: unknown) => {
              // The next try must start from the backend's current revision.
              await reload();
              reject(error);
            },
          );
        }, SAVE_DEBOUNCE_MS);
        timers.current.set(draftId, timer);
      }),
    [reload],
  );

  const renameDraft = useCallback(
    async (draftId: string, name: string) => {
      const listed = find_draft(listRef.current, draftId);
      if (!listed) return;
      const { state } = await draft_body(listed);
      await backend.drafts.save({
        draft_id: draftId,
        name,
        state,
        revision: listed.revision + 1,
        base_revision: listed.revision,
        last_step: listed.last_step,
      });
      await reload();
      announce_changed();
    },
    [reload],
  );

  const deleteDraft = useCallback(
    async (draftId: string) => {
      const pending = timers.current.get(draftId);
      if (pending !== undefined) clearTimeout(pending);
      timers.current.delete(draftId);
      await backend.drafts.delete(draftId);
      await reload();
      announce_changed();
    },
    [reload],
  );

  const restoreDraft = useCallback(
    async (draftId: string) => {
      const reply = await backend.drafts.restore(draftId);
      await reload();
      announce_changed();
      return reply;
    },
    [reload],
  );

  return useMemo(
    () => ({ drafts, loaded, createDraft, saveDraft, renameDraft, deleteDraft, restoreDraft }),
    [drafts, loaded, createDraft, saveDraft, renameDraft, deleteDraft, restoreDraft],
  );
}
