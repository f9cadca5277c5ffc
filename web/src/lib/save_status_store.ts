import { create } from "zustand";

export type SaveState = "idle" | "saving" | "saved" | "error";

interface SaveStatus {
  state: SaveState;
  lastSavedAt?: number;
  setSaveStatus(state: SaveState, lastSavedAt?: number): void;
}

export const save_status_store = create<SaveStatus>((set) => ({
  state: "idle",
  setSaveStatus: (state, lastSavedAt) => set({ state, lastSavedAt }),
}));

export function saved_ago_text(lastSavedAt: number | undefined, nowMs: number): string {
  if (lastSavedAt === undefined) return "Saved ?s ago";
  return `Saved ${Math.max(1, Math.floor((nowMs - lastSavedAt) / 1000))}s ago`;
}
