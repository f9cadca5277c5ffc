// The sidecar's notices of damaged files it moved aside, as the status snapshot carries them, and
// which of them the user has already closed (remembered in this page's storage).
import { isObject } from "@/lib/is_object";

export const CLOSED_NOTICES_KEY = "corvane_closed_recovery_notices";

export interface RecoveryNotice {
  id: string;
  message: string;
  moved_to: string;
}

/** The well-formed notices of a snapshot, in its order; anything else reads as none. */
export function notices_of(snapshot: unknown): RecoveryNotice[] {
  const list = isObject(snapshot) ? snapshot.notices : undefined;
  if (!Array.isArray(list)) return [];
  return list.flatMap((n) =>
    isObject(n) && typeof n.id === "string" && typeof n.message === "string"
      ? [{ id: n.id, message: n.message, moved_to: typeof n.moved_to === "string" ? n.moved_to : "" }]
      : [],
  );
}

export function read_closed(storage: Storage = localStorage): Set<string> {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(CLOSED_NOTICES_KEY) ?? "[]");
    return new Set(Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

/** Remembers a closed notice; only ids the sidecar still reports are kept, so the list stays small. */
export function record_closed(id: string, current: readonly RecoveryNotice[], storage: Storage = localStorage): void {
  const closed = read_closed(storage);
  closed.add(id);
  const live = new Set(current.map((n) => n.id));
  storage.setItem(CLOSED_NOTICES_KEY, JSON.stringify([...closed].filter((c) => live.has(c))));
}
