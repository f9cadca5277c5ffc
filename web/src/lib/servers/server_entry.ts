// What the page reads of one servers_list entry, and the small facts derived from it.

import type { ListedServer, Loose } from "@/backend/client";

// servers_list's entries, as the backend writes them.
export type ServerEntry = Loose<ListedServer>;

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export const is_active = (e: ServerEntry): boolean => e.status === "running" || e.status === "starting";

export const has_drifted = (e: ServerEntry): boolean =>
  typeof e.current_hash === "string" && e.current_hash !== "" && e.current_hash !== e.start_hash;

/** How views and actions address a server: its generation id, else its key. */
export const entry_id = (e: ServerEntry): string => text(e.generation_id) ?? text(e.server_key) ?? "";

export const known_port = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The servers of a servers_list reply; anything else reads as none. */
export function servers_of(reply: unknown): ServerEntry[] {
  const list = typeof reply === "object" && reply !== null ? (reply as { servers?: unknown }).servers : undefined;
  return Array.isArray(list) ? list.filter((e): e is ServerEntry => typeof e === "object" && e !== null) : [];
}

/**
 * The entry that a view's server is: the first whose generation id is the given one, or whose key
 * is the server key, or whose key is the given id (the page passes a key where it has no id).
 */
export function find_entry(
  list: readonly ServerEntry[],
  generationId: string | null | undefined,
  serverKey: string | null | undefined,
): ServerEntry | undefined {
  return list.find(
    (e) =>
      (!!generationId && e.generation_id === generationId) ||
      (!!serverKey && e.server_key === serverKey) ||
      (!!generationId && e.server_key === generationId),
  );
}

/** The running server of a table's API of one type, for the pages that know only the table. */
export function running_for_table(
  list: readonly ServerEntry[],
  tableName: string,
  apiType: string,
): ServerEntry | undefined {
  const key = `${tableName}_${apiType}`.toLowerCase();
  return list.find((e) => is_active(e) && typeof e.server_key === "string" && e.server_key.toLowerCase() === key);
}

/** The address of a server on this machine. */
export const local_url = (port: number) => `http://127.0.0.1:${port}`;
