// The page's one road to the backend: small wrappers that call a command by name with a fixed
// argument shape. Every failure arrives as an ApiError.
import { isObject } from "@/lib/is_object";
import { frontend_config } from "./config";
import { ApiError, NotImplementedError, normalise_backend_error } from "./errors";
import type { Reply, ServerEntry } from "./replies";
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
export type PreviewToken = Reply<"servers.preview_token">;

/**
 * A reply as a reader that checks each value takes it: any member may be missing or null (an older
 * sidecar's reply, a test's fixture), but only the members the reply declares.
 */
export type Loose<T> = T extends readonly (infer E)[]
  ? Loose<E>[]
  : T extends object
    ? { [K in keyof T]?: Loose<T[K]> | null }
    : T;

export type StatusSnapshot = Loose<Reply<"status.snapshot">>;

/** The program's exposure record of a server, as servers_set_exposure answers it. */
export interface ExposureRecord {
  mode: "local" | "lan";
  public_port: number;
  lan_ip: string | null;
}

/** A servers_list entry: the sidecar's, with the program's exposure record where it keeps one. */
export type ListedServer = ServerEntry & {
  exposure_mode?: "local" | "lan";
  public_port?: number;
  lan_ip?: string | null;
};

/** servers_list: the sidecar's list with the program's exposure records merged into its servers. */
type WithExposure<R extends { servers: ServerEntry[] }> = Omit<R, "servers"> & { servers: ListedServer[] };

/** A running server's answer to servers_proxy_request: every status is an answer. */
export interface ProxiedReply {
  status: number;
  /** Lower-case header names. */
  headers: Record<string, string>;
  body: string;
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
    login: (email: string, password: string) => ic<Reply<"auth.login">>("auth_login", { email, password }),
    logout: () => ic<Reply<"auth.logout">>("auth_logout"),
    cloud_signin: () => ic<Reply<"auth.cloud_signin">>("auth_cloud_signin"),
    cloud_signout: () => ic<Reply<"auth.cloud_signout">>("auth_cloud_signout"),
    session: () => ic<Reply<"auth.session">>("auth_session"),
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
      const reply = await ic<Reply<"auth.complete_desktop_exchange">>("auth_complete_desktop_exchange", {
        args: compact({ code: a.code, verifier: a.verifier }),
      });
      if (isObject(reply) && "error" in reply) throw new Error(String(reply.error));
      // The console's own answer: its jwt and exp.
      return reply as TokenReply;
    },
    openSignInUrl: (url: string) => none(ic("auth_open_signin_url", { url })),
  },
  db: {
    listSupported: () => ic<Reply<"db.list_supported">>("db_list_supported"),
    connect: (databaseType: string, connectionParams: unknown) =>
      ic<Reply<"db.connect">>("db_connect", { databaseType, connectionParams }),
    validate: (databaseType: string, connectionParams: unknown) =>
      ic<Reply<"db.validate">>("db_validate", { databaseType, connectionParams }),
    schemas: (..._ignored: unknown[]) => ic<Reply<"db.schemas">>("db_schemas"),
    tables: (schemas?: unknown) => ic<Reply<"db.tables">>("db_tables", { schemas }),
    columns: (tableName: string, schema?: string | null) =>
      ic<Reply<"db.columns">>("db_columns", { tableName, schema }),
    validateQuery: (query: string) => ic<Reply<"db.validate_query">>("db_validate_query", { query }),
    previewQuery: (query: string, limit?: number) =>
      ic<Reply<"db.preview_query">>("db_preview_query", { query, limit }),
    rowCounts: (pairs: CountPair[], options?: { noCache?: boolean }) =>
      ic<Reply<"db.row_counts">>("db_row_counts", count_args(pairs, options)),
    columnCounts: (pairs: CountPair[], options?: { noCache?: boolean }) =>
      ic<Reply<"db.column_counts">>("db_column_counts", count_args(pairs, options)),
  },
  gen: {
    generate: (request: GenerationRequest) => ic<Reply<"gen.generate">>("gen_generate", generate_args(request)),
    saveArtifact: (artifactPath: string, destination: string) =>
      ic<Reply<"gen.save_artifact">>("gen_save_artifact", { artifactPath, destination }),
    async readArtifactZip(artifactPath: string): Promise<Uint8Array> {
      const reply = await ic<Reply<"gen.read_artifact_zip">>("gen_read_artifact_zip", { artifactPath });
      return decode_base64(reply.zip_base64);
    },
    pickup: (downloadUrl: string, generationId: string, apiType: string) =>
      ic<Reply<"gen.pickup">>("gen_pickup", { downloadUrl, generationId, apiType }),
    publish: (r: { generation_id: string; bundle_name: string; api_type: string; user_sub?: string | null }) =>
      ic<Reply<"gen.publish">>("gen_publish", {
        generationId: r.generation_id,
        bundleName: r.bundle_name,
        apiType: r.api_type,
        userSub: r.user_sub ?? null,
      }),
  },
  servers: {
    start: (args: Args) => ic<Reply<"servers.start">>("servers_start", args),
    stop: (args: Args) => ic<Reply<"servers.stop">>("servers_stop", args),
    list: () => ic<WithExposure<Reply<"servers.list">>>("servers_list"),
    active: () => ic<Reply<"servers.active">>("servers_active"),
    setExposure: (args: Args) => ic<ExposureRecord>("servers_set_exposure", args),
    rename: (args: Args) => ic<Reply<"servers.rename">>("servers_rename", args),
    restart: (args: Args) => ic<Reply<"servers.restart">>("servers_restart", args),
    findConflict: (args: Args) => ic<Reply<"servers.find_conflict">>("servers_find_conflict", args),
    proxyRequest: (args: Args) => ic<ProxiedReply>("servers_proxy_request", args),
    previewToken: (args: { claims: PreviewClaims; ttlSeconds?: number }) =>
      ic<Reply<"servers.preview_token">>("servers_preview_token", args),
  },
  history: {
    list: (payload?: unknown) => ic<Reply<"history.list">>("history_list", { payload }),
    get: (genId: string) => ic<Reply<"history.get">>("history_get", { genId }),
    delete: (genId: string) => ic<Reply<"history.delete">>("history_delete", { genId }),
    sync: () => ic<Reply<"history.sync">>("history_sync"),
    findByCloudGenId: (generationId: string) =>
      ic<Reply<"history.find_by_cloud_gen_id">>("history_find_by_cloud_gen_id", { generationId }),
    regenerate: (args: { generationId: string }) => ic<Reply<"history.regenerate">>("history_regenerate", args),
    diffGenerated: (args: { generationId: string }) =>
      ic<Reply<"history.diff_generated">>("history_diff_generated", args),
  },
  settings: {
    getRetention: () => ic<Reply<"settings.get_retention">>("settings_get_retention"),
    setRetention: (retention: string) => ic<Reply<"settings.set_retention">>("settings_set_retention", { retention }),
    clearHistory: () => ic<Reply<"settings.clear_history">>("settings_clear_history"),
  },
  status: {
    snapshot: () => ic<Reply<"status.snapshot">>("status_snapshot"),
  },
  proxy: {
    url: (path: string) => ic<string>("proxy_url", { path }),
    port: () => ic<number>("proxy_port"),
  },
  fs: {
    readTextFile: (a: { path: string }) => ic<Reply<"fs.read_text_file">>("fs_read_text_file", { path: a.path }),
    listDir: (a: { path: string }) => ic<Reply<"fs.list_dir">>("fs_list_dir", { path: a.path }),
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
    swaggerSpec: (tableName: string) => ic<Reply<"kessop.swagger_spec">>("kessop_swagger_spec", { tableName }),
    soapWsdl: (tableName: string) => ic<Reply<"kessop.soap_wsdl">>("kessop_soap_wsdl", { tableName }),
    readPickupManifest: (generationId: string) =>
      ic<Reply<"kessop.read_pickup_manifest">>("kessop_read_pickup_manifest", { generationId }),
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
      ic<Reply<"grpc.connect">>("grpc_connect", {
        targetUrl: r.target_url,
        tls: r.tls,
        ...(r.ca_cert_path ? { caCertPath: r.ca_cert_path } : {}),
        ...(r.client_cert_path ? { clientCertPath: r.client_cert_path } : {}),
        ...(r.client_key_path ? { clientKeyPath: r.client_key_path } : {}),
      }),
    list_methods: (r: { connection_id: string }) =>
      ic<Reply<"grpc.list_methods">>("grpc_list_methods", { connectionId: r.connection_id }),
    describe_method: (r: { connection_id: string; method: string }) =>
      ic<Reply<"grpc.describe_method">>("grpc_describe_method", { connectionId: r.connection_id, method: r.method }),
    invoke_unary: (r: {
      connection_id: string;
      method: string;
      request_json: unknown;
      metadata: [string, string][];
      deadline_ms: number;
    }) =>
      ic<Reply<"grpc.invoke_unary">>("grpc_invoke_unary", {
        connectionId: r.connection_id,
        method: r.method,
        requestJson: r.request_json,
        metadata: r.metadata,
        deadlineMs: r.deadline_ms,
      }),
    disconnect: (r: { connection_id: string }) =>
      ic<Reply<"grpc.disconnect">>("grpc_disconnect", { connectionId: r.connection_id }),
  },
  schemaCache: {
    get: (payload: unknown) => ic<Reply<"schema_cache.get">>("schema_cache_get", { payload }),
    put: (payload: unknown) => ic<Reply<"schema_cache.put">>("schema_cache_put", { payload }),
    invalidate: (payload: unknown) => ic<Reply<"schema_cache.invalidate">>("schema_cache_invalidate", { payload }),
  },
  mcpInspector: {
    start: (a: { bundleDir: string; bundleName: string; dbPassword: string; role?: string | null }) =>
      ic<Reply<"mcp.preview_start">>("mcp_preview_start", {
        bundleDir: a.bundleDir,
        bundleName: a.bundleName,
        dbPassword: a.dbPassword,
        role: a.role,
      }),
    send: (a: { previewId: string; message: unknown }) =>
      ic<Reply<"mcp.preview_send">>("mcp_preview_send", { previewId: a.previewId, message: a.message }),
    stop: (a: { previewId: string }) => ic<Reply<"mcp.preview_stop">>("mcp_preview_stop", { previewId: a.previewId }),
    clientConfig: (a: { bundleDir: string; bundleName: string; dbConfig?: unknown }) =>
      ic<Reply<"mcp.client_config">>("mcp_client_config", {
        bundleDir: a.bundleDir,
        bundleName: a.bundleName,
        dbConfig: a.dbConfig,
      }),
  },
  policyFoundation: {
    get: () => ic<Reply<"policy_foundation.get">>("policy_foundation_get"),
    save: (a: { attributeSchema: unknown }) =>
      ic<Reply<"policy_foundation.put">>("policy_foundation_put", { attributeSchema: a.attributeSchema }),
  },
  drafts: {
    async list(includeDeleted = false): Promise<Reply<"drafts.list">["drafts"]> {
      const reply = await ic<Reply<"drafts.list">>("drafts_list", { includeDeleted, ownerSub: undefined });
      return reply.drafts;
    },
    async get(draftId: string): Promise<Reply<"drafts.get"> | null> {
      const reply: unknown = await ic<Reply<"drafts.get">>("drafts_get", { draftId, ownerSub: undefined });
      // An answer that carries an error is no draft, whatever else it holds.
      return isObject(reply) && reply.error ? null : (reply as Reply<"drafts.get">);
    },
    save: (payload: unknown) => ic<Reply<"drafts.save">>("drafts_save", { payload }),
    delete: (draftId: string) => none(ic("drafts_delete", { draftId, ownerSub: undefined })),
    restore: (draftId: string) => ic<Reply<"drafts.restore">>("drafts_restore", { draftId, ownerSub: undefined }),
  },
  // The workspace commands answer with the cloud console's own JSON, which the sidecar passes on.
  velloc: {
    listWorkspaces: () => ic<Reply<"velloc.list_workspaces">>("vl_list_workspaces"),
    listProjects: (workspaceId: string) => ic<Reply<"velloc.list_projects">>("vl_list_projects", { workspaceId }),
    health: () => ic<Reply<"velloc.health">>("vl_health").catch(() => ({ ok: false })),
    publish: (args: PublishArgs) => {
      let built: Args;
      try {
        built = publish_args(args);
      } catch (e) {
        return Promise.reject(e);
      }
      return ic<Reply<"velloc.publish_artifact">>("vl_publish_artifact", built);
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
      ic<Reply<"velloc.save_draft_artifact">>("vl_save_draft", {
        workspaceId: a.workspaceId,
        files: a.files,
        name: a.name,
        version: a.version,
        description: a.description,
        metadata: a.metadata,
        draftId: a.draftId,
        wizardState: a.wizardState,
      }),
    draftArtifactsAvailable: () =>
      ic<Reply<"velloc.draft_artifacts_available">>("vl_draft_artifacts_available").catch(() => false),
    getUrl: () => ic<string | null>("vl_get_url"),
    readArtifactFiles: (artifactPath: string) =>
      ic<Reply<"velloc.read_artifact_files">>("vl_read_artifact_files", { artifactPath }),
    deploy: (a: {
      workspaceId: string;
      projectId: string;
      artifactId: string;
      targetType: string;
      envOverrides?: unknown;
    }) =>
      ic<Reply<"velloc.deploy">>("vl_deploy", {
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
