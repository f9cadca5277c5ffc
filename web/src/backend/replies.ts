// What the backend's commands answer, as the sidecar's methods (build-resources/sidecar/methods/)
// and the program's own commands write it. The client's wrappers are typed by these; the screens
// still check what they read, as a reply may come from an older sidecar.

/** {ok: true} and nothing else of interest. */
export interface OkReply {
  ok: boolean;
  [key: string]: unknown;
}

// ---- auth ---------------------------------------------------------------------------------------

export interface CloudUser {
  email?: string | null;
  sub?: string | null;
  [key: string]: unknown;
}

export interface SessionReply {
  cloud_user: CloudUser | null;
  session_state: string | null;
  jwt_exp: number | null;
  [key: string]: unknown;
}

// ---- db -----------------------------------------------------------------------------------------

export interface SupportedEngine {
  id: string;
  label: string;
  driver: string;
  available: boolean;
}

export interface SupportedReply {
  engines: SupportedEngine[];
  /** The ids of the engines with a driver here. */
  supported: string[];
}

export interface ValidateReply {
  ok: boolean;
  database_type: string;
  latencyMs: number;
  serverInfo: string;
  method: string;
  sslModeUsed: string;
  sslFallbackError?: string;
  [key: string]: unknown;
}

export interface ConnectReply {
  connected: boolean;
  database_type: string;
  connection_id: string;
  serverInfo: string | null;
  sslModeUsed: string;
  sslFallbackError?: string;
  [key: string]: unknown;
}

export interface DbColumn {
  name: string;
  type: string;
  nullable: boolean;
  default: string | null;
  primary_key: boolean;
  [key: string]: unknown;
}

export interface DbTable {
  name: string;
  schema: string;
  type: "table" | "view" | "materialized_view";
  columns: DbColumn[];
  rowCount: number | null;
  rowCountEstimated?: boolean;
  /** Why the rows could not be counted. */
  unreadable?: string;
  [key: string]: unknown;
}

export interface RowCount {
  schema: string;
  name: string;
  rowCount: number | null;
  estimated?: boolean;
  unreadable?: string;
}

export interface PreviewQueryReply {
  columns: string[];
  rows: unknown[][];
  row_count: number;
}

export interface ValidateQueryReply {
  valid: boolean;
  columns?: unknown[];
  error?: unknown;
}

// ---- generation and history ---------------------------------------------------------------------

export interface GenerationReply {
  generation_id: string;
  api_type: string;
  api_name: string;
  artifact_path: string;
  source_path: string;
  files: string[];
  tables: string[];
  endpoints: string[];
  columns_count: number;
  bundle_digest: string;
  bundle_size: number;
  lib_version: string;
  supported_targets: string[];
  incompatible_targets: string[];
  [key: string]: unknown;
}

export interface RegenerateReply extends GenerationReply {
  new_generation_id: string;
  previous_generation_id: string;
}

export interface SavedArtifactReply {
  saved_path: string;
  size: number;
}

export interface ArtifactZipReply {
  zip_base64: string;
  size: number;
  file_name: string;
}

/** One file of a bundle, as vl_read_artifact_files reads it. */
export interface ArtifactFile {
  path: string;
  content: string;
  encoding: "utf-8" | "base64";
}

export interface PublishedReply {
  published: boolean;
  generation_id: string;
  cloud: unknown;
}

/** A history record as the sidecar keeps it (snake_case keys; history_helpers reads it). */
export type HistoryRecordReply = Record<string, unknown>;

export interface HistoryListReply {
  items: HistoryRecordReply[];
  next_cursor?: string | null;
  server_time?: unknown;
  total?: number | null;
  [key: string]: unknown;
}

export interface HistorySyncReply {
  ok?: boolean;
  synced?: boolean;
  synced_count?: number;
  last_sync_at?: string | null;
  [key: string]: unknown;
}

export interface HistoryDiffReply {
  generation_id: string;
  summary: unknown;
  files: unknown;
}

export interface RetentionReply {
  retention: string;
  pruned?: number;
}

// ---- servers ------------------------------------------------------------------------------------

/** One entry of servers_list (the sidecar's servers, with the program's exposure record). */
export interface ServerEntry {
  generation_id?: string | null;
  server_key?: string | null;
  display_name?: string | null;
  api_type?: string | null;
  port?: number | null;
  pid?: number | null;
  status?: string | null;
  uptime_s?: number | null;
  start_hash?: string | null;
  current_hash?: string | null;
  log_path?: string | null;
  exposure_mode?: string | null;
  public_port?: number | null;
  lan_ip?: string | null;
  /** Why a server that ran before the sidecar restarted did not come back. */
  stop_reason?: string | null;
  [key: string]: unknown;
}

export interface ServersReply {
  servers: ServerEntry[];
}

export interface ServerStoppedReply {
  stopped: boolean;
  server_key: string;
  generation_id: string | null;
}

export interface ConflictReply {
  match: "none" | "different_inputs" | "drift" | "silent_attach";
  display_name?: string | null;
  port?: number | null;
  generation_id?: string | null;
  server_key?: string;
  start_hash?: string | null;
  current_hash?: string | null;
}

/** A running server's answer to servers_proxy_request: every status is an answer. */
export interface ProxiedReply {
  status: number;
  /** Lower-case header names. */
  headers: Record<string, string>;
  body: string;
}

// ---- files, documents and caches ----------------------------------------------------------------

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export interface DirReply {
  path: string;
  entries: DirEntry[];
}

export interface TextFileReply {
  path: string;
  content: string;
  size: number;
}

/** An OpenAPI document. */
export type OpenApiDocument = Record<string, unknown>;

export interface SoapWsdlReply {
  server_running: boolean;
  error?: string;
  wsdl_xml?: string;
  wsdl_url?: string;
  runtime_port?: number;
}

export interface PickupManifestReply {
  bundle_name: string | null;
  api_type: string | null;
  tables: string[];
  pickup_dir: string;
  generation_id: string;
}

export interface SchemaCacheReply {
  hit: boolean;
  data: unknown;
  cached_at?: number;
}

export interface AttributeSchemaReply {
  attributeSchema: unknown;
  [key: string]: unknown;
}

// ---- gRPC and MCP -------------------------------------------------------------------------------

export interface GrpcConnectReply {
  connection_id: string;
  target_url: string;
  tls: boolean;
}

export interface GrpcServicesReply {
  services: unknown[];
  [key: string]: unknown;
}

export interface GrpcUnaryReply {
  status: string;
  response_json?: unknown;
  error?: string;
  [key: string]: unknown;
}

export interface McpStartReply {
  preview_id: string;
  pid: number;
}

/** The tool server's JSON-RPC answer, or why there is none. */
export interface McpSendReply {
  response?: { result?: unknown; error?: unknown; [key: string]: unknown } | null;
  error?: string;
}

export interface McpClientConfigReply {
  snippet?: unknown;
  python_executable?: unknown;
  [key: string]: unknown;
}

// ---- drafts -------------------------------------------------------------------------------------

/** A draft as drafts_list returns it (the drafts store reads these keys). */
export interface DraftRecord {
  draft_id: string;
  name?: string | null;
  state?: Record<string, unknown> | null;
  revision: number;
  base_revision?: number;
  last_step?: number;
  created_at?: number;
  updated_at?: number;
  deleted_at?: number | null;
  owner_sub?: string;
  /** The list carries only a summary of a large state: the body comes through draft_body. */
  state_omitted?: boolean;
}

export interface DraftSavedReply {
  draft_id: string;
  /** A draft the backend moved to the trash to stay within its cap. */
  _evicted_draft_id?: string;
  [key: string]: unknown;
}

export interface DraftDeletedReply {
  ok: boolean;
  draft_id: string;
  deleted_at: number | null;
}
