// The preview server's state and what the preview panel derives from it, kept pure.
import type { Loose } from "@/backend/client";
import type { Reply } from "@/backend/replies";
import { api_style } from "@/lib/api_styles";
import { is_active, known_port, type ServerEntry } from "@/lib/servers/server_entry";

export type ExposureMode = "local" | "lan";

export interface PreviewState {
  serverRunning: boolean;
  /** The server's own (upstream) port. */
  serverPort: number | null;
  generationId?: string;
  exposureMode: ExposureMode;
  publicPort: number | null;
  lanIp: string | null;
}

export const INITIAL_PREVIEW: PreviewState = {
  serverRunning: false,
  serverPort: null,
  exposureMode: "local",
  publicPort: null,
  lanIp: null,
};

export const STOPPED_PREVIEW: Omit<PreviewState, "generationId"> = INITIAL_PREVIEW;

const strip_schema = (t: string) => {
  const dot = t.indexOf(".");
  return dot >= 0 ? t.slice(dot + 1) : t;
};

/** The name the page gives its server: the bundle name unless exactly one table is chosen. */
export function api_base_name(tables: readonly string[], bundleName: string): string {
  return tables.length === 1 ? strip_schema(tables[0]!) : bundleName;
}

export const server_key_of = (baseName: string, apiType: string) => `${baseName}_${apiType}`;

export function doc_table_name(baseName: string, tables: readonly string[]): string {
  if (baseName) return baseName;
  return tables.length > 0 ? strip_schema(tables[0]!) : "resource";
}

/** The draft's own name unless it is unnamed, else "{base} ({TYPE})". */
export function start_display_name(draftName: string | null | undefined, baseName: string, apiType: string): string {
  const name = (draftName ?? "").trim();
  if (name !== "" && !name.startsWith("Untitled")) return name;
  return apiType ? `${baseName} (${apiType.toUpperCase()})` : baseName;
}

export const shown_port = (s: Pick<PreviewState, "publicPort" | "serverPort">): number | null =>
  s.publicPort ?? s.serverPort;

export function api_label(name: string, apiType: string, s: Pick<PreviewState, "publicPort" | "serverPort">): string {
  const port = shown_port(s);
  return `${name} (${apiType.toUpperCase()})${port !== null ? ` · :${port}` : ""}`;
}

export interface PreviewUrls {
  host: string;
  /** The served address, "" while there is no port; each style's panel adds its own path. */
  baseUrl: string;
  displayUrl: string;
  /** The LAN address for the QR code, once both parts are known. */
  lanUrl: string;
}

export function preview_urls(
  s: Pick<PreviewState, "publicPort" | "serverPort" | "exposureMode" | "lanIp">,
): PreviewUrls {
  const port = shown_port(s);
  const host = s.exposureMode === "lan" && s.lanIp ? s.lanIp : "127.0.0.1";
  if (port === null) return { host, baseUrl: "", displayUrl: "", lanUrl: "" };
  return {
    host,
    baseUrl: `http://${host}:${port}`,
    displayUrl: s.exposureMode === "local" ? `http://localhost:${port}` : `http://${s.lanIp || "your-lan-ip"}:${port}`,
    lanUrl: s.exposureMode === "lan" && s.lanIp && s.publicPort !== null ? `http://${s.lanIp}:${s.publicPort}` : "",
  };
}

/** A style with a server of its own documents what runs; one without, the bundle's files. */
export function docs_ready(apiType: string, serverRunning: boolean, sourcePath: string | undefined): boolean {
  return api_style(apiType)?.server === false ? !!sourcePath : serverRunning;
}

/**
 * What the servers list says of the page's server. A running entry is adopted; an entry that the
 * list reports stopped shows the server stopped; a server missing from the list changes nothing.
 */
export function adopt(entry: ServerEntry | undefined, s: PreviewState): Partial<PreviewState> | null {
  if (!entry) return null;
  if (!is_active(entry)) {
    if (!s.serverRunning) return null;
    // Only the server the panel shows: an older stopped run of the same key must not stop a new one.
    if (entry.generation_id && s.generationId && entry.generation_id !== s.generationId) return null;
    return { ...STOPPED_PREVIEW };
  }
  const patch: Partial<PreviewState> = { serverRunning: true };
  const port = known_port(entry.port);
  if (port !== null) patch.serverPort = port;
  if (typeof entry.generation_id === "string" && entry.generation_id !== "" && entry.generation_id !== s.generationId) {
    patch.generationId = entry.generation_id;
  }
  if (entry.exposure_mode === "lan" || entry.exposure_mode === "local") patch.exposureMode = entry.exposure_mode;
  const pub = known_port(entry.public_port);
  if (pub !== null) patch.publicPort = pub;
  if (typeof entry.lan_ip === "string") patch.lanIp = entry.lan_ip;
  return patch;
}

export type ConflictMatch = "none" | "silent_attach" | "drift" | "different_inputs";

export type ConflictReply = Loose<Reply<"servers.find_conflict">>;

export type ConflictAction = "open" | "stop_and_regenerate" | "cancel";

export const hash6 = (h: string | null | undefined) => (h ?? "").slice(0, 6);

/** The MCP bundle's name: the bundle-name field, else the result's api_name, else "mcp_bundle". */
export function mcp_bundle_name(bundleField: string | null | undefined, apiName: unknown): string {
  if (typeof bundleField === "string" && bundleField !== "") return bundleField;
  if (typeof apiName === "string" && apiName !== "") return apiName;
  return "mcp_bundle";
}
