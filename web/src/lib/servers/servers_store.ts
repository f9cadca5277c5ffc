// The page's one list of preview servers, refreshed every 5 s while the page is visible. Every view
// that shows whether a server runs reads it through useServers.
import { useEffect } from "react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { backend } from "@/backend/client";
import { entry_id, servers_of, type ServerEntry } from "./server_entry";

export const SERVERS_POLL_MS = 5000;

export interface ServersState {
  servers: ServerEntry[];
  /** True once a refresh has succeeded: before that an empty list means "not known yet". */
  loaded: boolean;
  lastError: string | null;
  refresh(): Promise<void>;
}

// Answers of refreshes asked before a local change (a stop, a start) are older than that change
// and are dropped, so a Stop is never undone by a list read while it was under way.
let issued = 0;
let appliedSeq = 0;
let staleBefore = 0;

function message_of(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export const servers_store = createStore<ServersState>()((set) => ({
  servers: [],
  loaded: false,
  lastError: null,
  async refresh() {
    const seq = ++issued;
    try {
      const reply = await backend.servers.list();
      if (seq < staleBefore || seq < appliedSeq) return;
      appliedSeq = seq;
      set({ servers: servers_of(reply), loaded: true, lastError: null });
    } catch (e) {
      if (seq < staleBefore || seq < appliedSeq) return;
      set({ lastError: message_of(e) });
    }
  },
}));

function mark_change(update: (list: ServerEntry[]) => ServerEntry[]): void {
  staleBefore = issued + 1;
  servers_store.setState((s) => ({ servers: update(s.servers) }));
}

/** Records at once that a server was stopped; the list then shows it stopped until a newer read. */
export function note_stopped(id: string): void {
  mark_change((list) =>
    list.map((e) => (entry_id(e) === id || e.server_key === id ? { ...e, status: "stopped", uptime_s: 0 } : e)),
  );
}

/** Records a start reply ({generation_id, port, ...}) so that views see the server running at once. */
export function note_started(reply: unknown): void {
  if (typeof reply !== "object" || reply === null) return;
  const r = reply as ServerEntry;
  if (typeof r.generation_id !== "string" || r.generation_id === "") return;
  const started: ServerEntry = { ...r, status: typeof r.status === "string" ? r.status : "running" };
  mark_change((list) => {
    const at = list.findIndex(
      (e) => e.generation_id === r.generation_id || (!!r.server_key && e.server_key === r.server_key),
    );
    if (at < 0) return [...list, started];
    const next = list.slice();
    next[at] = { ...list[at], ...started };
    return next;
  });
}

let timer: ReturnType<typeof setInterval> | null = null;
let onVisible: (() => void) | null = null;

const visible = () => document.visibilityState === "visible";

/** Starts the page-wide polling once; later callers only read the list. */
export function ensure_polling(): void {
  const { refresh } = servers_store.getState();
  if (!onVisible) {
    onVisible = () => {
      if (visible()) void refresh();
    };
    document.addEventListener("visibilitychange", onVisible);
  }
  if (!timer) {
    void refresh();
    timer = setInterval(() => {
      if (visible()) void refresh();
    }, SERVERS_POLL_MS);
  }
}

/** Ends the polling and forgets the list; the page itself never calls this (tests do). */
export function reset_servers_store(): void {
  if (timer) clearInterval(timer);
  timer = null;
  if (onVisible) document.removeEventListener("visibilitychange", onVisible);
  onVisible = null;
  issued = appliedSeq = staleBefore = 0;
  servers_store.setState({ servers: [], loaded: false, lastError: null });
}

export function useServers(): ServersState {
  useEffect(ensure_polling, []);
  return useStore(servers_store);
}
