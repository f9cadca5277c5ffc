// Pure rules of the drafts and trash pages.
import { is_live, type DraftRecord } from "@/lib/drafts/useDrafts";
import { is_auto_named } from "@/lib/wizard/auto_names";
import { bare_name, wizard_steps } from "@/lib/wizard/wizard_state";

const DAY_MS = 86_400_000;
const PURGE_AFTER_MS = 30 * DAY_MS;

/** "just now", "5m ago", "3h ago", "2d ago"; a time in the future is "just now". */
export function relative_age(t: number, now: number = Date.now()): string {
  const s = (now - t) / 1000;
  if (!(s >= 60)) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86_400)}d ago`;
}

/** Whole days, rounded up, until the backend purges a draft deleted at `deletedAt`. */
export function days_until_purge(deletedAt: number, now: number = Date.now()): number {
  return Math.max(0, Math.ceil((deletedAt + PURGE_AFTER_MS - now) / DAY_MS));
}

/** The state fields the pages read; a stored draft may hold anything, so each is checked. */
export interface DraftView {
  selectedDb: string | null;
  host: string;
  database: string;
  username: string;
  useSsl: boolean | undefined;
  selectedTables: string[];
  selectedSchemas: string[];
  apiType: string | null;
  language: string | null;
  bundleName: string;
  generated: boolean;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export function draft_view(state: unknown): DraftView {
  const s = (state && typeof state === "object" ? state : {}) as Record<string, unknown>;
  const c = (s.dbConfig && typeof s.dbConfig === "object" ? s.dbConfig : {}) as Record<string, unknown>;
  return {
    selectedDb: text(s.selectedDb) || null,
    host: text(c.host),
    database: text(c.database),
    username: text(c.username),
    useSsl: typeof c.useSsl === "boolean" ? c.useSsl : undefined,
    selectedTables: texts(s.selectedTables),
    selectedSchemas: texts(s.selectedSchemas),
    apiType: text(s.selectedApiType) || null,
    language: text(s.selectedLanguage) || null,
    bundleName: text(s.bundleName),
    generated: s.generated === true,
  };
}

/** The key the wizard starts this draft's preview server under, or none. */
export function draft_server_key(state: unknown): string | null {
  const v = draft_view(state);
  if (!v.apiType) return null;
  if (v.selectedTables.length > 1 && v.bundleName !== "") return `${v.bundleName}_${v.apiType}`;
  if (v.selectedTables.length === 1) return `${bare_name(v.selectedTables[0]!)}_${v.apiType}`;
  return null;
}

export const draft_auto_named = (d: DraftRecord): boolean => is_auto_named(d.name);

export const STEP_COUNT = wizard_steps.length;

export function step_percent(lastStep: number | undefined): number {
  return Math.round((((lastStep ?? 0) + 1) / STEP_COUNT) * 100);
}

/** The muted line under a card's name. */
export function draft_summary(v: DraftView): string {
  const parts: string[] = [];
  if (v.selectedDb) parts.push(v.selectedDb);
  if (v.host) parts.push(v.database ? `${v.host}/${v.database}` : v.host);
  const n = v.selectedTables.length;
  parts.push(`${n} ${n === 1 ? "table" : "tables"}`);
  if (v.apiType) parts.push(v.apiType.toUpperCase());
  return parts.join(" \u00b7 ");
}

/** Letters, digits, ".", "_" and "-" survive; everything else becomes "_". */
export function export_file_name(name: string | null | undefined): string {
  return `${(name || "draft").replace(/[^A-Za-z0-9._-]/g, "_")}.json`;
}

export function export_text(d: DraftRecord): string {
  const file = {
    $schema: "corvane-draft-v1",
    draft_id: d.draft_id,
    name: d.name,
    created_at: d.created_at,
    updated_at: d.updated_at,
    last_step: d.last_step,
    state: d.state,
  };
  return JSON.stringify(file, null, 2);
}

export type DraftSort = "updated" | "name" | "created";

export interface DraftQuery {
  search: string;
  db: string;
  sort: DraftSort;
}

/** The distinct engines of the live drafts, ascending. */
export function draft_engines(live: DraftRecord[]): string[] {
  const ids = new Set<string>();
  for (const d of live) {
    const db = draft_view(d.state).selectedDb;
    if (db) ids.add(db);
  }
  return [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export function shown_drafts(live: DraftRecord[], q: DraftQuery): DraftRecord[] {
  const needle = q.search.toLowerCase();
  const out = live.filter((d) => {
    if (q.db && draft_view(d.state).selectedDb !== q.db) return false;
    if (needle && !`${d.name ?? ""} ${JSON.stringify(d.state ?? null)}`.toLowerCase().includes(needle)) return false;
    return true;
  });
  if (q.sort === "name") out.sort((a, b) => (a.name ?? "").localeCompare(b.name ?? ""));
  else if (q.sort === "created") out.sort((a, b) => (b.created_at ?? 0) - (a.created_at ?? 0));
  else out.sort((a, b) => (b.updated_at ?? 0) - (a.updated_at ?? 0));
  return out;
}

export const deleted_drafts = (all: DraftRecord[]): DraftRecord[] =>
  all.filter((d) => !is_live(d)).sort((a, b) => (b.deleted_at ?? 0) - (a.deleted_at ?? 0));

export const SNAPSHOT_KEY = "corvane_kessop_snapshot_v1";

/** Where "/" leads: the wizard without drafts, the newest draft when asked to resume, else the list. */
export function index_target(drafts: DraftRecord[], preference: string): string {
  const live = drafts.filter(is_live);
  if (live.length === 0) return "/kessop";
  if (preference !== "ide") return "/drafts";
  let newest = live[0]!;
  for (const d of live) if ((d.updated_at ?? 0) > (newest.updated_at ?? 0)) newest = d;
  return `/kessop?draftId=${encodeURIComponent(newest.draft_id)}`;
}
