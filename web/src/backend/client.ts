// The page's one road to the backend: small wrappers that call a command by name with a fixed
// argument shape. Every failure arrives as an ApiError.
import { isObject } from "@/lib/is_object";
import { frontend_config } from "./config";
import { ApiError, NotImplementedError, normalise_backend_error } from "./errors";
import type {
  ArtifactFile,
  ArtifactZipReply,
  AttributeSchemaReply,
  ConflictReply,
  ConnectReply,
  DbColumn,
  DbTable,
  DirReply,
  DraftDeletedReply,
  DraftRecord,
  DraftSavedReply,
  GenerationReply,
  GrpcConnectReply,
  GrpcServicesReply,
  GrpcUnaryReply,
  HistoryDiffReply,
  HistoryListReply,
  HistoryRecordReply,
  HistorySyncReply,
  McpClientConfigReply,
  McpSendReply,
  McpStartReply,
  OkReply,
  OpenApiDocument,
  PickupManifestReply,
  PreviewQueryReply,
  ProxiedReply,
  PublishedReply,
  RegenerateReply,
  RetentionReply,
  RowCount,
  SavedArtifactReply,
  SchemaCacheReply,
  ServerEntry,
  ServerStoppedReply,
  ServersReply,
  SessionReply,
  SoapWsdlReply,
  SupportedReply,
  TextFileReply,
  ValidateQueryReply,
  ValidateReply,
} from "./replies";
import { invoke, listen, type UnlistenFn } from "./shell";

type Args = Record<string, unknown>;

/** Leaves out keys whose value is undefined; null stays. */
export function compact(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

export async function invoke_command<T = unknown>(command: string, args?: Args): Promise<T> {
  try {
    return await (args === undefined ? invoke<T>(command) : invoke<T>(command, compact(args)));
  } catch (reason) {
    throw normalise_backend_error(reason);
  }
}

/** Standard Base64 to bytes; throws on text that is not Base64. */
export function decode_base64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const velloc_url = () => frontend_config.vellocUrl;

export interface TokenReply {
  jwt?: string;
  exp?: number | null;
  [key: string]: unknown;
}

export interface DeviceStartReply {
  device_code: string;
  user_code: string;
  verification_uri: string;
  verification_uri_complete: string;
  expires_in: number;
  interval?: number;
  [key: string]: unknown;
}

/** Claims of a preview test token; empty ones are left out of the token. */
export interface PreviewClaims {
  role?: string;
  sub?: string;
  org?: string;
}

/** A token signed with the preview servers' secret (the secret itself never reaches the page). */
export interface PreviewToken {
  token: string;
  expires_at: number;
  claims: Record<string, unknown>;
}

export interface StatusSnapshot {
  auth?: { session_state?: string; jwt_exp?: number | null; email?: string | null; sub?: string | null } | null;
  [key: string]: unknown;
}

export interface GenerationRequest {
  api_type: string;
  table_name?: string;
  table_names?: string[];
  bundle_name?: string;
  selected_columns?: string[];
  selected_columns_by_table?: unknown;
  custom_query?: string;
  endpoint_name?: string;
  schema?: string | null;
  schemas?: (string | null)[];
  columns_by_table?: unknown;
  field_mapping_by_table?: unknown;
  mutation_policy_by_table?: unknown;
  masked_columns_by_table?: unknown;
  omitted_columns_by_table?: unknown;
  enable_audit?: boolean;
  enable_rollback?: boolean;
  db_role?: string | null;
  abac_policy?: unknown;
  [key: string]: unknown;
}

const GENERATE_KEYS: [keyof GenerationRequest & string, string][] = [
  ["api_type", "apiType"],
  ["table_name", "tableName"],
  ["table_names", "tableNames"],
  ["bundle_name", "bundleName"],
  ["selected_columns", "selectedColumns"],
  ["selected_columns_by_table", "selectedColumnsByTable"],
  ["custom_query", "customQuery"],
  ["endpoint_name", "endpointName"],
  ["schema", "schema"],
  ["schemas", "schemas"],
  ["columns_by_table", "columnsByTable"],
  ["field_mapping_by_table", "fieldMappingByTable"],
  ["mutation_policy_by_table", "mutationPolicyByTable"],
  ["masked_columns_by_table", "maskedColumnsByTable"],
  ["omitted_columns_by_table", "omittedColumnsByTable"],
  ["enable_audit", "enableAudit"],
  ["enable_rollback", "enableRollback"],
  ["db_role", "dbRole"],
  ["abac_policy", "abacPolicy"],
];

export function generate_args(request: GenerationRequest): Args {
  const out: Args = {};
  for (const [from, to] of GENERATE_KEYS) if (request[from] !== undefined) out[to] = request[from];
  return out;
}

interface CountPair {
  schema?: string | null;
  table: string;
  [key: string]: unknown;
}

const count_args = (pairs: CountPair[], options?: { noCache?: boolean }): Args => ({
  pairs: pairs.map((p) => ({ schema: p.schema, table: p.table })),
  noCache: options?.noCache ?? false,
});

export interface PublishArgs {
  workspaceId: string;
  artifactPath?: string | null;
  artifactZip?: Uint8Array | number[] | null;
  name?: string;
  version?: string;
  description?: string;
  metadata?: unknown;
  projectId?: string;
}

export function publish_args(args: PublishArgs): Args {
  const path = typeof args.artifactPath === "string" && args.artifactPath !== "" ? args.artifactPath : null;
  if (path === null && (args.artifactZip === undefined || args.artifactZip === null)) {
    throw new Error("velloc.publish needs an artifactPath or artifactZip");
  }
  return {
    workspaceId: args.workspaceId,
    artifactPath: path,
    artifactZip: path !== null ? null : Array.from(args.artifactZip as ArrayLike<number>),
    name: args.name,
    version: args.version,
    description: args.description,
    metadata: args.metadata,
    projectId: args.projectId,
  };
}

const not_implemented =
  (name: string) =>
  (..._args: unknown[]): Promise<never> =>
    Promise.reject(new NotImplementedError("kessop." + name));

export interface StreamHandle<T = unknown> {
  id: string;
  stream: AsyncIterable<T>;
  sendFrame(payload: unknown): Promise<unknown>;
  end(): Promise<unknown>;
  cancel(): Promise<void>;
}

/** Opens a backend stream and reads its events as an asynchronous sequence. */
export async function subscribe<T = unknown>(cmd: string, payload: unknown): Promise<StreamHandle<T>> {
  const id = await invoke_command<string>("stream_open", { cmd, payload });
  const itemEvent = `sub:${id}`;
  const queue: T[] = [];
  let ended = false;
  let waiter: ((r: IteratorResult<T>) => void) | null = null;
  let unlistenItem: UnlistenFn | null = null;
  let unlistenEnd: UnlistenFn | null = null;

  const detach = () => {
    unlistenItem?.();
    unlistenEnd?.();
    unlistenItem = unlistenEnd = null;
  };
  const finish = () => {
    ended = true;
    const w = waiter;
    waiter = null;
    w?.({ value: undefined, done: true });
  };

  unlistenItem = await listen<T>(itemEvent, (item) => {
    if (ended) return;
    if (waiter) {
      const w = waiter;
      waiter = null;
      w({ value: item, done: false });
    } else {
      queue.push(item);
    }
  });
  unlistenEnd = await listen(`${itemEvent}:end`, () => {
    finish();
    detach();
  });

  const iterator: AsyncIterator<T> = {
    next() {
      if (queue.length > 0) return Promise.resolve({ value: queue.shift() as T, done: false });
      if (ended) return Promise.resolve({ value: undefined, done: true });
      return new Promise((resolve) => {
        waiter = resolve;
      });
    },
    return() {
      detach();
      finish();
      return Promise.resolve({ value: undefined, done: true });
    },
  };

  return {
    id,
    stream: { [Symbol.asyncIterator]: () => iterator },
    sendFrame: (framePayload) => invoke_command("stream_send_frame", { subId: id, payload: framePayload }),
    end: () => invoke_command("stream_end", { subId: id }),
    async cancel() {
      await invoke_command("stream_cancel", { subId: id });
      detach();
      finish();
    },
  };
}

const ic = invoke_command;
const none = async (p: Promise<unknown>): Promise<void> => {
  await p;
};

export const backend = {
  auth: {
    login: (email: string, password: string) => ic<SessionReply>("auth_login", { email, password }),
    logout: () => ic<OkReply>("auth_logout"),
    cloud_signin: () => ic<SessionReply>("auth_cloud_signin"),
    cloud_signout: () => ic<OkReply>("auth_cloud_signout"),
    session: () => ic<SessionReply>("auth_session"),
    getToken: () => ic<string | null>("auth_get_token"),
    storeToken: (jwt: string) => none(ic("auth_store_token", { jwt })),
    clearToken: () => none(ic("auth_clear_token")),
    clearJwt: () => none(ic("auth_clear_jwt")),
    exchange: (a: { cognitoAccessToken: string; cognitoRefreshToken: string }) =>
      ic<TokenReply>("auth_exchange", {
        args: compact({
          velloc_url: velloc_url(),
          cognito_access_token: a.cognitoAccessToken,
          cognito_refresh_token: a.cognitoRefreshToken,
        }),
      }),
    refresh: (a: { currentJwt: string }) =>
      ic<TokenReply>("auth_refresh", { args: compact({ velloc_url: velloc_url(), current_jwt: a.currentJwt }) }),
    deviceStart: (a: { deviceFingerprint: string }) =>
      ic<DeviceStartReply>("auth_device_start", {
        args: compact({ velloc_url: velloc_url(), device_fingerprint: a.deviceFingerprint }),
      }),
    devicePoll: (a: { deviceCode: string }) =>
      ic<TokenReply & { status?: string }>("auth_device_poll", {
        args: compact({ velloc_url: velloc_url(), device_code: a.deviceCode }),
      }),
    revoke: (a: { currentJwt: string; jti: string }) =>
      none(ic("auth_revoke", { args: compact({ velloc_url: velloc_url(), current_jwt: a.currentJwt, jti: a.jti }) })),
    async desktopExchange(a: { code: string; verifier: string }): Promise<TokenReply> {
      const reply = await ic<TokenReply>("auth_complete_desktop_exchange", {
        args: compact({ code: a.code, verifier: a.verifier }),
      });
      if (isObject(reply) && "error" in reply) throw new Error(String(reply.error));
      return reply;
    },
    openSignInUrl: (url: string) => none(ic("auth_open_signin_url", { url })),
  },
  db: {
    listSupported: () => ic<SupportedReply>("db_list_supported"),
    connect: (databaseType: string, connectionParams: unknown) =>
      ic<ConnectReply>("db_connect", { databaseType, connectionParams }),
    validate: (databaseType: string, connectionParams: unknown) =>
      ic<ValidateReply>("db_validate", { databaseType, connectionParams }),
    schemas: (..._ignored: unknown[]) => ic<{ schemas: string[] }>("db_schemas"),
    tables: (schemas?: unknown) => ic<{ tables: DbTable[] }>("db_tables", { schemas }),
    columns: (tableName: string, schema?: string | null) =>
      ic<{ schema: string; table: string; columns: DbColumn[] }>("db_columns", { tableName, schema }),
    validateQuery: (query: string) => ic<ValidateQueryReply>("db_validate_query", { query }),
    previewQuery: (query: string, limit?: number) => ic<PreviewQueryReply>("db_preview_query", { query, limit }),
    rowCounts: (pairs: CountPair[], options?: { noCache?: boolean }) =>
      ic<{ counts: RowCount[] }>("db_row_counts", count_args(pairs, options)),
    columnCounts: (pairs: CountPair[], options?: { noCache?: boolean }) =>
      ic<{ counts: { schema: string; name: string; columnCount: number }[] }>(
        "db_column_counts",
        count_args(pairs, options),
      ),
  },
  gen: {
    generate: (request: GenerationRequest) => ic<GenerationReply>("gen_generate", generate_args(request)),
    saveArtifact: (artifactPath: string, destination: string) =>
      ic<SavedArtifactReply>("gen_save_artifact", { artifactPath, destination }),
    async readArtifactZip(artifactPath: string): Promise<Uint8Array> {
      const reply = await ic<ArtifactZipReply>("gen_read_artifact_zip", { artifactPath });
      return decode_base64(reply.zip_base64);
    },
    pickup: (downloadUrl: string, generationId: string, apiType: string) =>
      ic<Record<string, unknown>>("gen_pickup", { downloadUrl, generationId, apiType }),
    publish: (r: { generation_id: string; bundle_name: string; api_type: string; user_sub?: string | null }) =>
      ic<PublishedReply>("gen_publish", {
        generationId: r.generation_id,
        bundleName: r.bundle_name,
        apiType: r.api_type,
        userSub: r.user_sub ?? null,
      }),
  },
  servers: {
    start: (args: Args) => ic<ServerEntry>("servers_start", args),
    stop: (args: Args) => ic<ServerStoppedReply>("servers_stop", args),
    list: () => ic<ServersReply>("servers_list"),
    active: () => ic<ServersReply>("servers_active"),
    setExposure: (args: Args) => ic<ServerEntry>("servers_set_exposure", args),
    rename: (args: Args) => ic<ServerEntry>("servers_rename", args),
    restart: (args: Args) => ic<ServerEntry>("servers_restart", args),
    findConflict: (args: Args) => ic<ConflictReply>("servers_find_conflict", args),
    proxyRequest: (args: Args) => ic<ProxiedReply>("servers_proxy_request", args),
    previewToken: (args: { claims: PreviewClaims; ttlSeconds?: number }) =>
      ic<PreviewToken>("servers_preview_token", args),
  },
  history: {
    list: (payload?: unknown) => ic<HistoryListReply>("history_list", { payload }),
    get: (genId: string) => ic<HistoryRecordReply>("history_get", { genId }),
    delete: (genId: string) => ic<{ deleted: boolean; generation_id: string }>("history_delete", { genId }),
    sync: () => ic<HistorySyncReply>("history_sync"),
    findByCloudGenId: (generationId: string) =>
      ic<HistoryRecordReply | null>("history_find_by_cloud_gen_id", { generationId }),
    regenerate: (args: { generationId: string }) => ic<RegenerateReply>("history_regenerate", args),
    diffGenerated: (args: { generationId: string }) => ic<HistoryDiffReply>("history_diff_generated", args),
  },
  settings: {
    getRetention: () => ic<RetentionReply>("settings_get_retention"),
    setRetention: (retention: string) => ic<RetentionReply>("settings_set_retention", { retention }),
    clearHistory: () => ic<{ cleared: number }>("settings_clear_history"),
  },
  status: {
    snapshot: () => ic<StatusSnapshot>("status_snapshot"),
  },
  proxy: {
    url: (path: string) => ic<string>("proxy_url", { path }),
    port: () => ic<number>("proxy_port"),
  },
  fs: {
    readTextFile: (a: { path: string }) => ic<TextFileReply>("fs_read_text_file", { path: a.path }),
    listDir: (a: { path: string }) => ic<DirReply>("fs_list_dir", { path: a.path }),
  },
  kessop: {
    listDatabases: not_implemented("listDatabases"),
    connect: not_implemented("connect"),
    listTables: not_implemented("listTables"),
    getTableColumns: not_implemented("getTableColumns"),
    validateQuery: not_implemented("validateQuery"),
    previewQuery: not_implemented("previewQuery"),
    generate: not_implemented("generate"),
    deploy: not_implemented("deploy"),
    stopServer: not_implemented("stopServer"),
    serverStatus: not_implemented("serverStatus"),
    saveArtifact: not_implemented("saveArtifact"),
    swaggerSpec: (tableName: string) => ic<OpenApiDocument>("kessop_swagger_spec", { tableName }),
    soapWsdl: (tableName: string) => ic<SoapWsdlReply>("kessop_soap_wsdl", { tableName }),
    readPickupManifest: (generationId: string) =>
      ic<PickupManifestReply>("kessop_read_pickup_manifest", { generationId }),
    health: not_implemented("health"),
  },
  grpc: {
    // The files are paths the user picked: the sidecar reads them, so a client key never passes the page.
    connect: (r: {
      target_url: string;
      tls: boolean;
      ca_cert_path?: string;
      client_cert_path?: string;
      client_key_path?: string;
    }) =>
      ic<GrpcConnectReply>("grpc_connect", {
        targetUrl: r.target_url,
        tls: r.tls,
        ...(r.ca_cert_path ? { caCertPath: r.ca_cert_path } : {}),
        ...(r.client_cert_path ? { clientCertPath: r.client_cert_path } : {}),
        ...(r.client_key_path ? { clientKeyPath: r.client_key_path } : {}),
      }),
    list_methods: (r: { connection_id: string }) =>
      ic<GrpcServicesReply>("grpc_list_methods", { connectionId: r.connection_id }),
    describe_method: (r: { connection_id: string; method: string }) =>
      ic<Record<string, unknown>>("grpc_describe_method", { connectionId: r.connection_id, method: r.method }),
    invoke_unary: (r: {
      connection_id: string;
      method: string;
      request_json: unknown;
      metadata: [string, string][];
      deadline_ms: number;
    }) =>
      ic<GrpcUnaryReply>("grpc_invoke_unary", {
        connectionId: r.connection_id,
        method: r.method,
        requestJson: r.request_json,
        metadata: r.metadata,
        deadlineMs: r.deadline_ms,
      }),
    disconnect: (r: { connection_id: string }) =>
      ic<{ disconnected: boolean }>("grpc_disconnect", { connectionId: r.connection_id }),
  },
  schemaCache: {
    get: (payload: unknown) => ic<SchemaCacheReply>("schema_cache_get", { payload }),
    put: (payload: unknown) => ic<OkReply>("schema_cache_put", { payload }),
    invalidate: (payload: unknown) => ic<OkReply & { removed: boolean }>("schema_cache_invalidate", { payload }),
  },
  mcpInspector: {
    start: (a: { bundleDir: string; bundleName: string; dbPassword: string; role?: string | null }) =>
      ic<McpStartReply>("mcp_preview_start", {
        bundleDir: a.bundleDir,
        bundleName: a.bundleName,
        dbPassword: a.dbPassword,
        role: a.role,
      }),
    send: (a: { previewId: string; message: unknown }) =>
      ic<McpSendReply>("mcp_preview_send", { previewId: a.previewId, message: a.message }),
    stop: (a: { previewId: string }) => ic<{ stopped: boolean }>("mcp_preview_stop", { previewId: a.previewId }),
    clientConfig: (a: { bundleDir: string; bundleName: string; dbConfig?: unknown }) =>
      ic<McpClientConfigReply>("mcp_client_config", {
        bundleDir: a.bundleDir,
        bundleName: a.bundleName,
        dbConfig: a.dbConfig,
      }),
  },
  policyFoundation: {
    get: () => ic<AttributeSchemaReply>("policy_foundation_get"),
    save: (a: { attributeSchema: unknown }) =>
      ic<OkReply & AttributeSchemaReply>("policy_foundation_put", { attributeSchema: a.attributeSchema }),
  },
  drafts: {
    async list(includeDeleted = false): Promise<DraftRecord[]> {
      const reply = await ic<{ drafts: DraftRecord[] }>("drafts_list", { includeDeleted, ownerSub: undefined });
      return reply.drafts;
    },
    async get(draftId: string): Promise<DraftRecord | null> {
      const reply = await ic<DraftRecord | { error: unknown } | null>("drafts_get", { draftId, ownerSub: undefined });
      return isObject(reply) && reply.error ? null : (reply as DraftRecord | null);
    },
    save: (payload: unknown) => ic<DraftSavedReply>("drafts_save", { payload }),
    delete: (draftId: string) => none(ic("drafts_delete", { draftId, ownerSub: undefined })),
    restore: (draftId: string) => ic<DraftDeletedReply>("drafts_restore", { draftId, ownerSub: undefined }),
  },
  // The workspace commands answer with the cloud console's own JSON, which the sidecar passes on.
  velloc: {
    listWorkspaces: () => ic<unknown>("vl_list_workspaces"),
    listProjects: (workspaceId: string) => ic<unknown>("vl_list_projects", { workspaceId }),
    health: () => ic<{ ok: boolean }>("vl_health").catch(() => ({ ok: false })),
    publish: (args: PublishArgs) => {
      let built: Args;
      try {
        built = publish_args(args);
      } catch (e) {
        return Promise.reject(e);
      }
      return ic<unknown>("vl_publish_artifact", built);
    },
    saveDraft: (a: {
      workspaceId: string;
      files: unknown[];
      name?: string;
      version?: string;
      description?: string;
      metadata?: unknown;
      draftId: string;
      wizardState: unknown;
    }) =>
      ic<unknown>("vl_save_draft", {
        workspaceId: a.workspaceId,
        files: a.files,
        name: a.name,
        version: a.version,
        description: a.description,
        metadata: a.metadata,
        draftId: a.draftId,
        wizardState: a.wizardState,
      }),
    draftArtifactsAvailable: () => ic<boolean>("vl_draft_artifacts_available").catch(() => false),
    getUrl: () => ic<string | null>("vl_get_url"),
    readArtifactFiles: (artifactPath: string) => ic<ArtifactFile[]>("vl_read_artifact_files", { artifactPath }),
    deploy: (a: {
      workspaceId: string;
      projectId: string;
      artifactId: string;
      targetType: string;
      envOverrides?: unknown;
    }) =>
      ic<unknown>("vl_deploy", {
        workspaceId: a.workspaceId,
        projectId: a.projectId,
        artifactId: a.artifactId,
        targetType: a.targetType,
        envOverrides: a.envOverrides ?? {},
      }),
  },
  subscribe,
  openExternalUrl: (url: string) => none(ic("open_external_url", { url })),
};

export type BackendClient = typeof backend;
export { ApiError };
