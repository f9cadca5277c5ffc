import { create } from "zustand";
import { ApiError, describe_error } from "@/backend/errors";
import { isObject } from "@/lib/is_object";

export type SaveState = "idle" | "saving" | "saved" | "error";

interface SaveStatus {
  state: SaveState;
  lastSavedAt?: number;
  /** Why the last save failed, in the catalogue's words; only while the state is "error". */
  failure?: string;
  setSaveStatus(state: SaveState, lastSavedAt?: number, failure?: string): void;
}

export const save_status_store = create<SaveStatus>((set) => ({
  state: "idle",
  setSaveStatus: (state, lastSavedAt, failure) =>
    set({ state, lastSavedAt, failure: state === "error" ? failure : undefined }),
}));

/**
 * "Saved {n}s ago" (minutes and hours once larger: a draft opened from yesterday is not "86400s"),
 * or "Saved" when there is no time to count from.
 */
export function saved_ago_text(lastSavedAt: number | undefined, nowMs: number): string {
  if (lastSavedAt === undefined) return "Saved";
  const s = Math.max(1, Math.floor((nowMs - lastSavedAt) / 1000));
  if (s < 60) return `Saved ${s}s ago`;
  if (s < 3600) return `Saved ${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `Saved ${Math.floor(s / 3600)} h ago`;
  return `Saved ${Math.floor(s / 86400)} d ago`;
}

const SAVE_TITLE = "Couldn't save draft";

function reason_of(details: unknown): string | null {
  if (!isObject(details)) return null;
  const context = isObject(details.context) ? details.context : {};
  for (const v of [details.reason, details.message, context.reason, context.message, context.rawError]) {
    if (typeof v === "string" && v.trim() !== "") return v.trim();
  }
  return null;
}

/**
 * What failed and why: the catalogue's title for the failure ("Couldn't save draft" when it has no
 * better one), then the backend's own reason, e.g. "Couldn't save draft: database or disk is full".
 */
export function save_failure_text(error: unknown): string {
  const { title, detail } = describe_error(error, SAVE_TITLE);
  const known = error instanceof ApiError && title !== "Something went wrong" ? title : SAVE_TITLE;
  const reason =
    error instanceof ApiError ? (reason_of(error.details) ?? detail ?? null) : describe_error(error).description;
  return reason ? `${known}: ${reason}` : known;
}
