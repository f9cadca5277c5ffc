// What the sidecar's methods answer, written by tools/replies_ts.py from the reply types the
// methods declare (build-resources/sidecar/methods/ and the shapes they name): do not edit, change
// the declaration and run /usr/bin/python3 tools/replies_ts.py. The client's wrappers are typed by
// Reply<"method">; the screens still check what they read, as a reply may come from an older
// sidecar.

// ---- methods/auth.py ------------------------------------------------------------------------

export interface SessionReply {
  /** Only when signed in. */
  cloud_user: CloudUser | null;
  session_state: string;
  /** Seconds since the epoch. */
  jwt_exp: number | null;
}

export interface CloudUser {
  email: string | null;
  sub: string | null;
}

/** The console's own answer to the exchange (its jwt and exp), or {"error": why it refused}. */
export type DesktopExchangeReply = Record<string, unknown>;

export interface OpenedReply {
  opened: boolean;
}

// ---- methods/common.py ----------------------------------------------------------------------

export interface OkReply {
  ok: boolean;
}

// ---- methods/database.py --------------------------------------------------------------------

export interface ColumnCountsReply {
  counts: ColumnCount[];
}

export interface ColumnCount {
  schema: string;
  name: string;
  columnCount: number;
}

export interface ColumnsReply {
  schema: string;
  table: string;
  columns: DbColumn[];
}

export interface PreviewQueryReply {
  columns: QueryColumn[];
  rows: unknown[][];
  row_count: number;
}

export interface RowCountsReply {
  counts: RowCount[];
}

export interface RowCount extends RowCountFacts {
  schema: string;
  name: string;
}

export interface SchemasReply {
  schemas: string[];
  /** How many tables and views each schema holds, so a page can say where the tables are. */
  table_counts: Record<string, number>;
}

export interface TablesReply {
  tables: DbTable[];
}

// ---- methods/diagnostics.py -----------------------------------------------------------------

export interface Pong {
  pong: boolean;
  /** The sidecar's clock, seconds since the epoch. */
  time: number;
}

export interface TestItem {
  index: number;
}

// ---- methods/drafts.py ----------------------------------------------------------------------

export interface DraftDeletedReply {
  ok: boolean;
  draft_id: string;
  /** When it went to the trash; null once restored. */
  deleted_at: number | null;
}

export interface DraftsReply {
  /** Trashed drafts too, with deleted_at set. */
  drafts: DraftRecord[];
  owner_sub: string;
}

// ---- methods/fs.py --------------------------------------------------------------------------

export interface DirReply {
  path: string;
  /** Folders first, then files, each by name. */
  entries: DirEntry[];
}

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export interface TextFileReply {
  path: string;
  content: string;
  /** In bytes. */
  size: number;
}

// ---- methods/generation.py ------------------------------------------------------------------

export interface PublishedReply {
  published: boolean;
  generation_id: string;
  /** The cloud console's own answer, passed on as it came. */
  cloud: unknown;
}

export interface ArtifactZipReply {
  /** The archive in standard Base64. */
  zip_base64: string;
  size: number;
  file_name: string;
}

export interface SavedArtifactReply {
  saved_path: string;
  size: number;
}

// ---- methods/grpc.py ------------------------------------------------------------------------

export interface GrpcConnectReply {
  connection_id: string;
  target_url: string;
  tls: boolean;
}

export interface DisconnectedReply {
  /** False when no connection had that id. */
  disconnected: boolean;
}

/** One response message of a stream, in the proto3 JSON mapping. */
export interface GrpcResponse {
  response_json: unknown;
}

export interface GrpcUnaryReply {
  /**
   * The call's status code by name: "OK", else the server's ("NOT_FOUND", ...) with its message.
   */
  status: string;
  response_json?: unknown;
  error?: string;
}

export interface GrpcServicesReply {
  /** The reflection service itself left out. */
  services: GrpcService[];
}

// ---- methods/history.py ---------------------------------------------------------------------

export interface HistoryDeletedReply {
  deleted: boolean;
  generation_id: string;
}

export interface HistorySyncReply {
  synced: boolean;
  synced_count: number;
  /** When the history was last synced, "" when never. */
  last_sync_at: string;
  /** Why nothing was exchanged. */
  reason: string;
}

// ---- methods/kessop.py ----------------------------------------------------------------------

export interface PickupManifestReply {
  bundle_name: string | null;
  api_type: string | null;
  tables: string[];
  pickup_dir: string;
  generation_id: string;
}

export interface SoapWsdlReply {
  server_running: boolean;
  /** Why there is no WSDL. */
  error?: string;
  wsdl_xml?: string;
  /** Where the running server answers with it. */
  wsdl_url?: string;
  runtime_port?: number;
}

/** An OpenAPI document: the bundle's own, or a small one of the table's list. */
export type OpenApiDocument = Record<string, unknown>;

// ---- methods/mcp.py -------------------------------------------------------------------------

export interface McpStartReply {
  preview_id: string;
  pid: number;
}

export interface McpStoppedReply {
  /** False when no preview had that id. */
  stopped: boolean;
}

// ---- methods/policy_foundation.py -----------------------------------------------------------

export interface AttributeSchemaReply {
  attributeSchema: ClaimMapping[];
}

export interface ClaimMapping {
  name: string;
  claim: string;
}

export interface AttributeSchemaSaved extends AttributeSchemaReply {
  ok: boolean;
}

// ---- methods/schema_cache.py ----------------------------------------------------------------

export interface CachedReply {
  hit: boolean;
  /** What the page put there (its tables and schemas), null without a hit. */
  data: Record<string, unknown> | null;
  /** Milliseconds since the epoch. */
  cached_at?: number;
}

export interface InvalidatedReply extends OkReply {
  /** Whether there was an entry. */
  removed: boolean;
}

// ---- methods/servers.py ---------------------------------------------------------------------

export interface ServersReply {
  servers: ServerEntry[];
}

export interface ListedServersReply extends ServersReply {
  unlisted: Unlisted;
}

export interface ServerStoppedReply {
  stopped: boolean;
  server_key: string;
  generation_id: string | null;
}

// ---- methods/settings.py --------------------------------------------------------------------

export interface ClearedReply {
  /** How many records were removed. */
  cleared: number;
}

export interface RetentionReply {
  /** "forever" or "<days>d" */
  retention: string;
  /** How many records the new setting removed. */
  pruned?: number;
}

// ---- methods/status.py ----------------------------------------------------------------------

export interface StatusSnapshot {
  auth: SessionState;
  is_cloud_signed_in: boolean;
  /** Only when signed in. */
  cloud_user: CloudUser | null;
  /** Nothing here talks to the cloud, so it is only "online" when a console is configured. */
  online: boolean;
  last_sync_at: string | null;
  velloc_url: string | null;
  database: DatabaseStatus;
  pid: number;
  /** Files of the data folder that were found damaged and moved aside, newest last. */
  notices: Notice[];
}

// ---- methods/streams.py ---------------------------------------------------------------------

export interface EchoItem {
  /** The stream's parameters, first; then each client frame's payload. */
  opened?: unknown;
  echo?: unknown;
}

// ---- methods/velloc.py ----------------------------------------------------------------------

/** The cloud console's own JSON, passed on as it came: its shapes are the console's to keep. */
export type ConsoleReply = unknown;

export interface HealthReply {
  ok: boolean;
  /** The console's HTTP status. */
  status: number;
}

/** One file of a bundle: its text, or its bytes in Base64 when they are not UTF-8. */
export interface ArtifactFile {
  path: string;
  content: string;
  encoding: "utf-8" | "base64";
}

// ---- domain/catalogue.py --------------------------------------------------------------------

export interface RowCountFacts {
  rowCount: number | null;
  /** The server's estimate stands in for a count. */
  estimated?: boolean;
  /** Why the rows could not be counted. */
  unreadable?: string;
}

export interface DbTable {
  name: string;
  schema: string;
  type: "table" | "view" | "materialized_view";
  /**
   * A long listing carries the columns' names only (or none): the page asks for the columns of a
   * table it picks.
   */
  columns: DbColumn[] | string[];
  rowCount: number | null;
  rowCountEstimated?: boolean;
  /** Why the rows could not be counted. */
  unreadable?: string;
}

// ---- domain/database.py ---------------------------------------------------------------------

export interface ConnectReply {
  connected: boolean;
  database_type: string;
  connection_id: string;
  serverInfo: string | null;
  sslModeUsed: string;
  /** Why the connection went without TLS after it was tried first. */
  sslFallbackError?: string;
}

export interface SupportedReply {
  engines: SupportedEngine[];
  /** The ids of the engines with a driver here. */
  supported: string[];
}

export interface SupportedEngine {
  id: string;
  label: string;
  driver: string;
  available: boolean;
}

export interface ValidateReply {
  ok: boolean;
  database_type: string;
  latencyMs: number;
  serverInfo: string;
  method: string;
  sslModeUsed: string;
  /** Why the connection went without TLS after it was tried first. */
  sslFallbackError?: string;
}

export interface DatabaseStatus {
  connected: boolean;
  /** The engine and the settings without the password, while connected. */
  database_type?: string | null;
  config?: Record<string, unknown>;
}

// ---- domain/drafts.py -----------------------------------------------------------------------

export interface DraftRecord {
  draft_id: string;
  owner_sub: string;
  name: string | null;
  /** The wizard's state as the page saved it; in a list, a large one's summary. */
  state: unknown;
  revision: number;
  base_revision: number;
  last_step: number;
  /** Milliseconds since the epoch. */
  created_at: number;
  updated_at: number;
  /** When it went to the trash, else null. */
  deleted_at: number | null;
  /** The list carries only a summary of a large state: the body comes through drafts.get. */
  state_omitted?: boolean;
  state_bytes?: number;
}

export interface SavedDraft extends DraftRecord {
  /** A draft moved to the trash to keep the live ones within the cap. */
  _evicted_draft_id?: string;
}

// ---- domain/generation_request.py -----------------------------------------------------------

export interface GenerationReply {
  generation_id: string;
  api_type: string;
  api_name: string;
  /** The bundle's archive and its folder. */
  artifact_path: string;
  source_path: string;
  /** The bundle's files by path from its folder, sorted. */
  files: string[];
  tables: string[];
  /** The name each endpoint is answered by. */
  endpoints: string[];
  /** The columns served, over every endpoint. */
  columns_count: number;
  /** The archive's SHA-256 and its size in bytes. */
  bundle_digest: string;
  bundle_size: number;
  lib_version: string;
  /** Where the bundle can be deployed, and where not. */
  supported_targets: string[];
  incompatible_targets: string[];
}

export interface RegenerateReply extends GenerationReply {
  /** The new generation's id (its generation_id) and the one it was made again from. */
  new_generation_id: string;
  previous_generation_id: string;
}

// ---- domain/grpc_client.py ------------------------------------------------------------------

export interface GrpcMethodDescription {
  /** "package.Service.Method" */
  method: string;
  client_streaming: boolean;
  server_streaming: boolean;
  input_type: string;
  output_type: string;
  /** JSON schemas of the messages in the proto3 JSON mapping. */
  request_schema: Record<string, unknown>;
  response_schema: Record<string, unknown>;
}

export interface GrpcService {
  name: string;
  methods: GrpcMethod[];
}

export interface GrpcMethod {
  name: string;
  client_streaming: boolean;
  server_streaming: boolean;
  /** Full names of the messages. */
  input_type: string;
  output_type: string;
}

// ---- domain/history.py ----------------------------------------------------------------------

export interface HistoryDiff {
  generation_id: string;
  summary: string;
  /** {path: unified diff} of the files changed since generation. */
  files: Record<string, string>;
}

/**
 * A generation's record as kept: every key of RECORD_KEYS (null where it does not apply) and those
 * a later step adds (the artifact's path, published, the cloud's ids); records of older builds may
 * lack some.
 */
export type HistoryRecord = Record<string, unknown>;

export interface HistoryPage {
  /** The newest first. */
  items: HistoryRecord[];
  total: number;
  page: number;
  limit: number;
  /** The next page's number as text, null on the last. */
  next_cursor: string | null;
  server_time: string;
}

// ---- domain/mcp_previews.py -----------------------------------------------------------------

export interface McpClientConfig {
  /** The client's configuration as JSON text, the password left to an environment variable. */
  snippet: string;
  python_executable: string;
  bundle_dir: string;
  /** The variable the client must set to the database's password. */
  password_env: string;
}

export interface McpSendReply {
  /** The tool server's JSON-RPC answer (null for a notification), or why there is none. */
  response?: unknown;
  error?: string;
}

// ---- domain/pickup.py -----------------------------------------------------------------------

export interface PickedUpReply {
  generation_id: string;
  api_type: string;
  /** The bundle's first table, else its name. */
  table_name: string | null;
  artifact_path: string;
  pickup_dir: string;
  /** The database the bundle was made for, as its manifest says; always null here. */
  db_hint: Record<string, string> | null;
}

// ---- domain/preview_tokens.py ---------------------------------------------------------------

export interface PreviewToken {
  token: string;
  /** Seconds since the epoch. */
  expires_at: number;
  /** What the token says: the claims given and iat, nbf, exp. */
  claims: Record<string, unknown>;
}

// ---- domain/query.py ------------------------------------------------------------------------

export interface ValidateQueryReply {
  valid: boolean;
  /** The query's columns, when it is valid. */
  columns?: QueryColumn[];
  /** The server's refusal (db.query_failed's details), when it is not. */
  error?: unknown;
}

// ---- domain/servers/__init__.py -------------------------------------------------------------

/** A running server of the same API type over any of the same tables, and how it differs. */
export interface Conflict {
  match: "none" | "different_inputs" | "drift" | "silent_attach";
  display_name?: string | null;
  port?: number | null;
  generation_id?: string | null;
  server_key?: string;
  start_hash?: string | null;
  current_hash?: string | null;
}

/** The servers of the last run that did not come back and are not listed. */
export interface Unlisted {
  count: number;
  /** The most frequent first. */
  reasons: UnlistedReason[];
}

export interface UnlistedReason {
  reason: string;
  count: number;
}

export interface ExposedServer extends ServerEntry {
  /** "local" or "lan" */
  mode: string;
  /** The LAN address it listens on too, under "lan". */
  lan_ip: string | null;
  public_port: number | null;
}

// ---- domain/servers/logs.py -----------------------------------------------------------------

export interface LogLines {
  /** Whole lines, without their line breaks; one longer than the limit comes in pieces. */
  lines: string[];
}

// ---- domain/servers/record.py ---------------------------------------------------------------

export interface ServerEntry {
  server_key: string;
  generation_id: string | null;
  display_name: string | null;
  api_type: string | null;
  port: number | null;
  pid: number | null;
  /** "running", "exited" or "stopped" */
  status: string;
  uptime_s: number;
  start_hash: string | null;
  current_hash: string | null;
  log_path: string;
  url: string | null;
  /** The addresses it listens on. */
  hosts: string[];
  /** Why a server that ran before the sidecar restarted did not come back. */
  stop_reason?: string;
}

// ---- engines/shapes.py ----------------------------------------------------------------------

export interface DbColumn {
  name: string;
  type: string;
  nullable: boolean;
  /** The default's expression as the database writes it. */
  default: string | null;
  primary_key: boolean;
  /** Whether its type has an order (a list may be sorted on it). */
  orderable: boolean;
  /** Whether its type compares for equality (a list may be filtered on it). */
  comparable: boolean;
}

/** A column of a query's preview: its name and its type's name as the database writes it. */
export interface QueryColumn {
  name: string;
  type: string;
}

// ---- notices.py -----------------------------------------------------------------------------

/** A damaged file of the data folder that was moved aside. */
export interface Notice {
  id: string;
  /** Milliseconds since the epoch. */
  at: number;
  file: string;
  moved_to: string;
  reason: string;
  /** What could be read from it, by kind ("drafts": how many). */
  kept: Record<string, number>;
  message: string;
  /** What could not be read from it, by kind. */
  unreadable?: Record<string, number>;
}

// ---- session.py -----------------------------------------------------------------------------

export interface SessionState {
  /** "not_signed_in", "expired" or "signed_in" */
  session_state: string;
  /** Seconds since the epoch. */
  jwt_exp: number | null;
  email: string | null;
  sub: string | null;
  /** Why the stored token could not be read. */
  error?: string;
}

/** What each method answers. */
export interface MethodReplies {
  "auth.clear_jwt": OkReply;
  "auth.cloud_signin": SessionReply;
  "auth.cloud_signout": OkReply;
  "auth.complete_desktop_exchange": DesktopExchangeReply;
  "auth.login": SessionReply;
  "auth.logout": OkReply;
  "auth.open_signin_url": OpenedReply;
  "auth.session": SessionReply;
  "db.column_counts": ColumnCountsReply;
  "db.columns": ColumnsReply;
  "db.connect": ConnectReply;
  "db.list_supported": SupportedReply;
  "db.preview_query": PreviewQueryReply;
  "db.row_counts": RowCountsReply;
  "db.schemas": SchemasReply;
  "db.tables": TablesReply;
  "db.validate": ValidateReply;
  "db.validate_query": ValidateQueryReply;
  "drafts.delete": DraftDeletedReply;
  "drafts.get": DraftRecord;
  "drafts.list": DraftsReply;
  "drafts.restore": DraftDeletedReply;
  "drafts.save": SavedDraft;
  echo: unknown;
  "fs.list_dir": DirReply;
  "fs.read_text_file": TextFileReply;
  "gen.generate": GenerationReply;
  "gen.pickup": PickedUpReply;
  "gen.publish": PublishedReply;
  "gen.read_artifact_zip": ArtifactZipReply;
  "gen.save_artifact": SavedArtifactReply;
  "grpc.connect": GrpcConnectReply;
  "grpc.describe_method": GrpcMethodDescription;
  "grpc.disconnect": DisconnectedReply;
  "grpc.invoke_unary": GrpcUnaryReply;
  "grpc.list_methods": GrpcServicesReply;
  "history.delete": HistoryDeletedReply;
  "history.diff_generated": HistoryDiff;
  "history.find_by_cloud_gen_id": HistoryRecord | null;
  "history.get": HistoryRecord;
  "history.list": HistoryPage;
  "history.regenerate": RegenerateReply;
  "history.sync": HistorySyncReply;
  "kessop.read_pickup_manifest": PickupManifestReply;
  "kessop.soap_wsdl": SoapWsdlReply;
  "kessop.swagger_spec": OpenApiDocument;
  "mcp.client_config": McpClientConfig;
  "mcp.preview_send": McpSendReply;
  "mcp.preview_start": McpStartReply;
  "mcp.preview_stop": McpStoppedReply;
  ping: Pong;
  "policy_foundation.get": AttributeSchemaReply;
  "policy_foundation.put": AttributeSchemaSaved;
  "schema_cache.get": CachedReply;
  "schema_cache.invalidate": InvalidatedReply;
  "schema_cache.put": OkReply;
  "servers.active": ServersReply;
  "servers.find_conflict": Conflict;
  "servers.list": ListedServersReply;
  "servers.preview_token": PreviewToken;
  "servers.rename": ServerEntry;
  "servers.restart": ServerEntry;
  "servers.set_exposure": ExposedServer;
  "servers.start": ServerEntry;
  "servers.stop": ServerStoppedReply;
  "settings.clear_history": ClearedReply;
  "settings.get_retention": RetentionReply;
  "settings.set_retention": RetentionReply;
  "status.snapshot": StatusSnapshot;
  "velloc.deploy": ConsoleReply;
  "velloc.draft_artifacts_available": boolean;
  "velloc.health": HealthReply;
  "velloc.list_projects": ConsoleReply;
  "velloc.list_workspaces": ConsoleReply;
  "velloc.publish_artifact": ConsoleReply;
  "velloc.read_artifact_files": ArtifactFile[];
  "velloc.save_draft_artifact": ConsoleReply;
}

/** What each stream method yields, item by item. */
export interface StreamItems {
  "grpc.invoke_bidi": GrpcResponse;
  "grpc.invoke_client_stream": GrpcResponse;
  "grpc.invoke_server_stream": GrpcResponse;
  "servers.log_tail": LogLines;
  stream_test: TestItem;
  "streams.echo": EchoItem;
}

/** The reply of the method `M`. */
export type Reply<M extends keyof MethodReplies> = MethodReplies[M];

/** An item of the stream method `M`. */
export type StreamItem<M extends keyof StreamItems> = StreamItems[M];
