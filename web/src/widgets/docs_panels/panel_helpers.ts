import { ApiError } from "@/backend/errors";

/** The message a panel shows for a failure: a backend failure's code, else the error's text. */
export function message_of(e: unknown): string {
  if (e instanceof ApiError) return e.code;
  if (e instanceof Error) return e.message;
  return String(e);
}

const DROPPED = new Set(["content-security-policy", "content-security-policy-report-only", "referrer-policy"]);

/** Headers of a proxied answer that the documentation view may show: not policies, not the shell's own. */
export function keep_response_header(name: string): boolean {
  const n = name.toLowerCase();
  return !DROPPED.has(n) && !n.startsWith("x-corvane");
}

export function filter_headers(headers: Record<string, string> | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(headers ?? {})) if (keep_response_header(k)) out[k] = v;
  return out;
}

/** A request's headers as the proxy takes them: text values only, whatever form the caller used. */
export function request_header_map(h: unknown): Record<string, string> {
  if (h instanceof Headers) return Object.fromEntries(h.entries());
  const out: Record<string, string> = {};
  if (typeof h === "object" && h !== null)
    for (const [k, v] of Object.entries(h)) if (typeof v === "string") out[k] = v;
  return out;
}

/** GraphiQL's request headers (its Headers tab), sent as JSON unless the user names a content type. */
export function graphql_request_headers(h: unknown): Record<string, string> {
  const given = request_header_map(h);
  const typed = Object.keys(given).some((k) => k.toLowerCase() === "content-type");
  return typed ? given : { "Content-Type": "application/json", ...given };
}

/** The first table of a generation's table selections, if it names one. */
export function first_table(tableSelections: string): string | undefined {
  try {
    const list: unknown = JSON.parse(tableSelections);
    if (!Array.isArray(list) || list.length === 0) return undefined;
    const item: unknown = list[0];
    if (typeof item === "string") return item;
    if (typeof item === "object" && item !== null && typeof (item as { table?: unknown }).table === "string")
      return (item as { table: string }).table;
  } catch {
    // Not JSON: no table.
  }
  return undefined;
}

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export function entries_of(reply: unknown): DirEntry[] {
  const e = (reply as { entries?: unknown } | null)?.entries;
  return Array.isArray(e) ? (e as DirEntry[]) : [];
}

export function content_of(reply: unknown): string {
  const c = (reply as { content?: unknown } | null)?.content;
  return typeof c === "string" ? c : "";
}
