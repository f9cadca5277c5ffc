// Pure rules of the history screens: record mapping, the list payload, filters and the texts
// the rows show.

import { api_style, api_styles } from "@/lib/api_styles";
import { isObject } from "@/lib/is_object";
import { engine_catalog, engine_display_name } from "@/lib/wizard/engine_catalog";

export interface HistoryRecord {
  generationId?: string;
  userSub: string | null;
  generatorType?: string;
  dbKind?: string;
  tableSelections: string;
  status?: string;
  errorCode: string | null;
  errorMessage: string | null;
  createdAt?: string;
  s3Key: string | null;
  source?: string;
  localPath: string | null;
  pickedUpAt: string | null;
  syncedAt: string | null;
  displayName: string | null;
  generationHash: string | null;
  inputsHash: string | null;
  customQuery: string | null;
  selectedColumns: string | null;
  endpointName: string | null;
  bundleName: string | null;
  selectedSchemas: unknown;
  selectedLanguage: string | null;
  options: unknown;
  dbConfigSanitized: string | null;
}

export interface HistoryQuery {
  q?: string;
  type?: string[];
  dbKind?: string[];
  status?: string[];
  source?: string[];
  after?: string;
  before?: string;
  page?: number;
  limit?: number;
}

export interface HistoryListResult {
  items: HistoryRecord[];
  nextCursor: string | null;
  serverTime: unknown;
  total: number | null;
}

export interface HistoryStatus {
  signed_in: boolean;
  user_email: string | null;
  user_sub: string | null;
  online: boolean;
  last_sync_at: string | null;
}

export interface SyncResult {
  ok: boolean;
  synced: number;
  last_sync_at: string;
}

export const INITIAL_QUERY: HistoryQuery = { page: 1, limit: 100 };

type Raw = Record<string, unknown>;

/** The first of the keys whose value is neither absent nor null. */
function pick(raw: Raw, keys: string[]): unknown {
  for (const k of keys) {
    const v = raw[k];
    if (v !== undefined && v !== null) return v;
  }
  return undefined;
}

function text_or(raw: Raw, keys: string[], fallback: string | null): string | null {
  const v = pick(raw, keys);
  if (v === undefined) return fallback;
  return typeof v === "string" ? v : JSON.stringify(v);
}

function text_or_absent(raw: Raw, keys: string[]): string | undefined {
  const v = text_or(raw, keys, null);
  return v === null ? undefined : v;
}

export function to_history_record(value: unknown): HistoryRecord {
  const raw = isObject(value) ? value : {};
  return {
    generationId: text_or_absent(raw, ["generation_id", "generationId"]),
    userSub: text_or(raw, ["user_sub", "userSub"], null),
    generatorType: text_or_absent(raw, ["generator_type", "generatorType"]),
    dbKind: text_or_absent(raw, ["db_kind", "dbKind"]),
    tableSelections: text_or(raw, ["table_selections", "tableSelections"], "") ?? "",
    status: text_or_absent(raw, ["status"]),
    errorCode: text_or(raw, ["error_code", "errorCode"], null),
    errorMessage: text_or(raw, ["error_message", "errorMessage"], null),
    createdAt: text_or_absent(raw, ["created_at", "createdAt"]),
    s3Key: text_or(raw, ["cloud_s3_key", "s3Key"], null),
    source: text_or_absent(raw, ["source"]),
    localPath: text_or(raw, ["local_path", "localPath"], null),
    pickedUpAt: text_or(raw, ["picked_up_at", "pickedUpAt"], null),
    syncedAt: text_or(raw, ["synced_at", "syncedAt"], null),
    displayName: text_or(raw, ["display_name", "displayName"], null),
    generationHash: text_or(raw, ["generation_hash", "generationHash"], null),
    inputsHash: text_or(raw, ["inputs_hash", "inputsHash"], null),
    customQuery: text_or(raw, ["custom_query", "customQuery"], null),
    selectedColumns: text_or(raw, ["selected_columns", "selectedColumns"], null),
    endpointName: text_or(raw, ["endpoint_name", "endpointName"], null),
    bundleName: text_or(raw, ["bundle_name", "bundleName"], null),
    selectedSchemas: pick(raw, ["selected_schemas", "selectedSchemas"]) ?? null,
    selectedLanguage: text_or(raw, ["selected_language", "selectedLanguage"], null),
    options: pick(raw, ["options"]) ?? null,
    dbConfigSanitized: text_or(raw, ["db_config_sanitized", "dbConfigSanitized"], null),
  };
}

/** What history_list receives as its payload: only the keys that say something. */
export function list_payload(query: HistoryQuery): Raw {
  const out: Raw = {};
  if (query.q) out.q = query.q;
  const lists: [keyof HistoryQuery, string][] = [
    ["type", "generator_types"],
    ["dbKind", "db_kinds"],
    ["status", "statuses"],
    ["source", "sources"],
  ];
  for (const [from, to] of lists) {
    const v = query[from];
    if (Array.isArray(v) && v.length > 0) out[to] = v;
  }
  if (query.after) out.after = query.after;
  if (query.before) out.before = query.before;
  if (query.page) out.page = query.page;
  if (query.limit) out.limit = query.limit;
  return out;
}

export function map_list_reply(reply: unknown): HistoryListResult {
  const raw = isObject(reply) ? reply : {};
  const items = Array.isArray(raw.items) ? raw.items : [];
  return {
    items: items.map(to_history_record),
    nextCursor: typeof raw.next_cursor === "string" ? raw.next_cursor : null,
    serverTime: raw.server_time,
    total: typeof raw.total === "number" ? raw.total : null,
  };
}

export function map_sync_reply(reply: unknown): SyncResult {
  const raw = isObject(reply) ? reply : {};
  const ok = raw.synced ?? raw.ok;
  return {
    ok: typeof ok === "boolean" ? ok : false,
    synced: typeof raw.synced_count === "number" ? raw.synced_count : 0,
    last_sync_at: typeof raw.last_sync_at === "string" ? raw.last_sync_at : "",
  };
}

export function map_status_reply(reply: unknown): HistoryStatus {
  const raw = isObject(reply) ? reply : {};
  const user = isObject(raw.cloud_user) ? raw.cloud_user : {};
  const str = (v: unknown) => (typeof v === "string" ? v : null);
  return {
    signed_in: raw.is_cloud_signed_in === true,
    user_email: str(user.email),
    user_sub: str(user.sub),
    online: raw.online !== false,
    last_sync_at: str(raw.last_sync_at),
  };
}

/** Filters: the API types, the page's engine ids (what history records hold), statuses, sources. */
export const TYPE_CHOICES: readonly string[] = api_styles.filter((s) => s.history_filter).map((s) => s.id);
export const DB_CHOICES: readonly string[] = engine_catalog
  .filter((e) => e.historyFilter !== undefined)
  .sort((a, b) => (a.historyFilter ?? 0) - (b.historyFilter ?? 0))
  .map((e) => e.id);
export const STATUS_CHOICES = ["success", "error"] as const;
export const SOURCE_CHOICES = ["local", "cloud-pickup", "cloud-sync"] as const;

const SOURCE_LABELS: Record<string, string> = {
  local: "Local",
  "cloud-pickup": "Cloud (pickup)",
  "cloud-sync": "Cloud (sync)",
};

export function source_label(source: string | undefined): string {
  if (source === undefined) return "";
  return SOURCE_LABELS[source] ?? source;
}

export function db_label(kind: string): string {
  return engine_display_name(kind);
}

export function chosen_count(query: HistoryQuery): number {
  return (
    (query.type?.length ?? 0) + (query.dbKind?.length ?? 0) + (query.status?.length ?? 0) + (query.source?.length ?? 0)
  );
}

export function has_history_filters(query: HistoryQuery): boolean {
  return Boolean(query.q) || chosen_count(query) > 0 || Boolean(query.after) || Boolean(query.before);
}

/** "Clear" of the filter bar: empties the lists and the search, keeps the rest. */
export function clear_choices(query: HistoryQuery): HistoryQuery {
  return { ...query, q: "", type: [], dbKind: [], status: [], source: [], page: 1 };
}

export function toggle_choice(list: string[] | undefined, value: string): string[] {
  const now = list ?? [];
  return now.includes(value) ? now.filter((v) => v !== value) : [...now, value];
}

/** "just now", "12 min ago", "2h ago"; `null` when nothing has synced yet. */
export function relative_sync_time(last: string | null, now: number = Date.now()): string | null {
  if (!last) return null;
  const at = Date.parse(last);
  if (Number.isNaN(at)) return null;
  const m = Math.round((now - at) / 60000);
  if (m < 1) return "just now";
  if (m < 60) return `${m} min ago`;
  return `${Math.round(m / 60)}h ago`;
}

/** Whole minutes since `since` (0 without a valid time). */
export function minutes_since(since: string | null, now: number = Date.now()): number {
  if (!since) return 0;
  const at = Date.parse(since);
  if (Number.isNaN(at)) return 0;
  return Math.max(0, Math.floor((now - at) / 60000));
}

const TIME_FORMAT: Intl.DateTimeFormatOptions = {
  year: "numeric",
  month: "short",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
};

export function format_history_time(value: string | undefined): string {
  if (!value) return "";
  const at = new Date(value);
  if (!Number.isNaN(at.getTime())) return at.toLocaleString(undefined, TIME_FORMAT);
  return value.replace("T", " ").replace("Z", "").slice(0, 16);
}

function parse_list(text: string): unknown[] | null {
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

export function summarise_table_selections(text: string): string {
  const list = parse_list(text);
  if (!list || list.length === 0) return "—";
  if (list.length > 1) return `${list.length} tables`;
  const item = list[0];
  if (!isObject(item)) return "1 table";
  const name =
    typeof item.table === "string" && item.table
      ? item.table
      : typeof item.name === "string" && item.name
        ? item.name
        : "1 table";
  const cols = Array.isArray(item.columns) && item.columns.length > 0 ? ` · ${item.columns.length} cols` : "";
  return name + cols;
}

export function table_names_of(text: string): string[] {
  const list = parse_list(text);
  if (!list) return [];
  return list
    .map((item) =>
      typeof item === "string" ? item : isObject(item) && typeof item.table === "string" ? item.table : "",
    )
    .filter((name) => name !== "");
}

export function showing_text(shown: number, total: number | null): string {
  const of = total !== null && total > shown ? ` of ${total}` : "";
  return `Showing ${shown}${of} generation${shown === 1 ? "" : "s"}`;
}

export function type_badge_class(type: string | undefined): string {
  return api_style(type)?.badge_class ?? "border-border bg-muted text-muted-foreground";
}
