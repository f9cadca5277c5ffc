// Pure texts and facts of the servers page and the history's server tab.
import { ApiError } from "@/backend/errors";
import { api_style, api_type_ids, is_api_type } from "@/lib/api_styles";
import { isObject } from "@/lib/is_object";
import type { ServerEntry } from "@/lib/servers/server_entry";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const TYPED_KEY = new RegExp(`^(.+)_(${api_type_ids.join("|")})$`, "i");

export function server_title(e: ServerEntry): string {
  const name = typeof e.display_name === "string" ? e.display_name.trim() : "";
  if (name !== "") return name;
  const key = typeof e.server_key === "string" ? e.server_key : "";
  if (key === "") return "(untitled preview)";
  if (UUID.test(key)) return `Preview · ${key.slice(-8)}`;
  const m = TYPED_KEY.exec(key);
  return m ? `${m[1]} (${m[2]!.toUpperCase()})` : key;
}

/**
 * The API type a server serves, in capitals: the list's own `api_type`, else the type its key ends
 * with. Servers of one bundle in several styles share a name, so the row must show it.
 */
export function server_api_type(e: ServerEntry): string | null {
  const own = typeof e.api_type === "string" ? e.api_type.trim().toLowerCase() : "";
  if (is_api_type(own)) return own.toUpperCase();
  const m = typeof e.server_key === "string" && !UUID.test(e.server_key) ? TYPED_KEY.exec(e.server_key) : null;
  return m ? m[2]!.toUpperCase() : null;
}

export function format_uptime(seconds: unknown): string {
  if (typeof seconds !== "number" || Number.isNaN(seconds) || seconds < 0) return "—";
  const s = Math.floor(seconds);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}

/** The camelCase history record, as far as these views read it. */
export interface GenerationRecord {
  generationId: string;
  generatorType?: string | null;
  dbKind?: string | null;
  tableSelections?: string | null;
  selectedColumns?: string | null;
  customQuery?: string | null;
  endpointName?: string | null;
  displayName?: string | null;
  bundleName?: string | null;
  generationHash?: string | null;
  localPath?: string | null;
  source?: string | null;
  dbConfigSanitized?: string | null;
  [key: string]: unknown;
}

export interface ApiSurface {
  kind: "table" | "query";
  name: string;
  columns: string[];
  primaryKeys?: string[];
  totalColumns?: number;
  sql?: string | null;
}

function parse(textValue: unknown): unknown {
  if (typeof textValue !== "string") return undefined;
  try {
    return JSON.parse(textValue);
  } catch {
    return undefined;
  }
}

const trimmed = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

function column_names(items: unknown): string[] {
  if (!Array.isArray(items)) return [];
  const out: string[] = [];
  for (const c of items) {
    const name = typeof c === "string" ? c : isObject(c) && typeof c.name === "string" ? c.name : "";
    if (name !== "") out.push(name);
  }
  return out;
}

function query_name(r: GenerationRecord): string {
  return trimmed(r.endpointName) || trimmed(r.displayName) || "custom_query";
}

/** The selections of tableSelections: names, or objects with a text `table` (and its `schema`). */
function selections(r: GenerationRecord): { table: string; schema?: string; columns: unknown }[] {
  const parsed = parse(r.tableSelections);
  if (!Array.isArray(parsed)) return [];
  const out: { table: string; schema?: string; columns: unknown }[] = [];
  for (const item of parsed) {
    if (typeof item === "string") out.push({ table: item, columns: undefined });
    else if (isObject(item) && typeof item.table === "string") {
      const schema = trimmed(item.schema);
      out.push({ table: item.table, columns: item.columns, ...(schema ? { schema } : {}) });
    }
  }
  return out;
}

export function first_table(r: GenerationRecord): string | null {
  const parsed = parse(r.tableSelections);
  if (!Array.isArray(parsed) || parsed.length === 0) return null;
  const first = parsed[0];
  if (typeof first === "string") return first;
  return isObject(first) && typeof first.table === "string" ? first.table : null;
}

export function generation_resources(r: GenerationRecord): ApiSurface[] {
  if (typeof r.customQuery === "string" && r.customQuery !== "") {
    return [
      { kind: "query", name: query_name(r), columns: column_names(parse(r.selectedColumns)), sql: r.customQuery },
    ];
  }
  const picked = selections(r);
  if (picked.length === 0) return [{ kind: "query", name: query_name(r), columns: [], sql: null }];
  const chosen = parse(r.selectedColumns);
  // Named as the wizard named them: by schema where the bundle spans schemas.
  const spans = new Set(picked.map((p) => p.schema ?? "")).size > 1;
  return picked.map(({ table, schema, columns }) => {
    const full = column_names(columns);
    const primaryKeys = Array.isArray(columns)
      ? columns
          .filter((c) => isObject(c) && Array.isArray(c.validation_rules) && c.validation_rules.includes("primary_key"))
          .map((c) => String((c as { name: unknown }).name))
      : [];
    const own =
      isObject(chosen) && Array.isArray(chosen[table])
        ? (chosen[table] as unknown[]).filter((c) => typeof c === "string")
        : [];
    const shown = own.length > 0 ? (own as string[]) : full;
    const name = spans && schema ? `${schema}.${table}` : table;
    const surface: ApiSurface = { kind: "table", name, columns: shown, primaryKeys };
    if (full.length > shown.length) surface.totalColumns = full.length;
    return surface;
  });
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function surface_summary(surfaces: ApiSurface[]): { count: number; label: string; totalColumns: number } {
  const tables = surfaces.filter((s) => s.kind === "table").length;
  const queries = surfaces.length - tables;
  const parts: string[] = [];
  if (tables > 0) parts.push(plural(tables, "table", "tables"));
  if (queries > 0) parts.push(plural(queries, "query", "queries"));
  return {
    count: surfaces.length,
    label: parts.join(" + "),
    totalColumns: surfaces.reduce((n, s) => n + s.columns.length, 0),
  };
}

export function source_summary(r: GenerationRecord): string | null {
  const cfg = parse(r.dbConfigSanitized);
  if (!isObject(cfg)) return null;
  const kind = trimmed(cfg.kind) || trimmed(r.dbKind);
  const host = trimmed(cfg.host);
  const port = cfg.port === undefined || cfg.port === null || cfg.port === "" ? "" : String(cfg.port);
  const database = trimmed(cfg.database);
  let target = host;
  if (host && port) target += `:${port}`;
  if (database) target = host ? `${target}/${database}` : database;
  const user = trimmed(cfg.username);
  const parts = [kind, target, user ? `user=${user}` : ""].filter((p) => p !== "");
  return parts.length > 0 ? parts.join(" · ") : null;
}

export function docs_link(r: GenerationRecord): string | null {
  const type = r.generatorType ?? "";
  if (!is_api_type(type) || (typeof r.customQuery === "string" && r.customQuery !== "")) return null;
  const name = first_table(r) ?? trimmed(r.endpointName);
  return name ? `/docs/${type}/${encodeURIComponent(name)}` : null;
}

export function test_link(generatorType: string | null | undefined): string | null {
  return api_style(generatorType)?.tester_route ?? null;
}

/**
 * The connection a start from the history sends: the recorded (sanitised) settings in the form
 * servers_start takes. The password is never recorded; the companion fills it from its own
 * connection to the same database.
 */
/** An address the system browser may open; local files are not offered. */
export function web_address(url: string | null | undefined): string | null {
  return typeof url === "string" && /^https?:\/\//.test(url) ? url : null;
}

export const NOT_SYNCED_TEXT = "Details not yet recorded — generation row will appear after the next sync.";

/** The line under a server whose history record could not be read. */
export function detail_failure_text(e: unknown): string {
  const code = e instanceof ApiError ? e.code : e instanceof Error ? e.message : String(e);
  return code === "internal" ? NOT_SYNCED_TEXT : e instanceof Error ? e.message : String(e);
}

export interface DiffFile {
  path: string;
  diff: string;
}

/** The changed files of a diff reply: a map of path to diff text, or a list of {path, diff}. */
export function diff_files(reply: unknown): DiffFile[] {
  const files = typeof reply === "object" && reply !== null ? (reply as { files?: unknown }).files : undefined;
  if (Array.isArray(files)) {
    return files
      .filter((f): f is Record<string, unknown> => typeof f === "object" && f !== null && typeof f.path === "string")
      .map((f) => ({ path: f.path as string, diff: typeof f.diff === "string" ? f.diff : "" }));
  }
  if (typeof files === "object" && files !== null) {
    return Object.entries(files).map(([path, diff]) => ({ path, diff: typeof diff === "string" ? diff : "" }));
  }
  return [];
}
