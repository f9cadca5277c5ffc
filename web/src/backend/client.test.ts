import { beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, installBridge } from "@/test/bridge";
import { backend, invoke_command } from "./client";
import { frontend_config } from "./config";
import { ApiError, NotImplementedError } from "./errors";

const V = frontend_config.vellocUrl;
const NONE = Symbol("no argument object");

type Case = [name: string, call: () => Promise<unknown>, command: string, args: Record<string, unknown> | typeof NONE];

// Each wrapper: the command it calls and the exact argument object that goes over the wire.
const WIRE: Case[] = [
  ["auth.login", () => backend.auth.login("a@b.c", "pw"), "auth_login", { email: "a@b.c", password: "pw" }],
  ["auth.logout", () => backend.auth.logout(), "auth_logout", NONE],
  ["auth.cloud_signin", () => backend.auth.cloud_signin(), "auth_cloud_signin", NONE],
  ["auth.cloud_signout", () => backend.auth.cloud_signout(), "auth_cloud_signout", NONE],
  ["auth.session", () => backend.auth.session(), "auth_session", NONE],
  ["auth.getToken", () => backend.auth.getToken(), "auth_get_token", NONE],
  ["auth.storeToken", () => backend.auth.storeToken("t"), "auth_store_token", { jwt: "t" }],
  ["auth.clearToken", () => backend.auth.clearToken(), "auth_clear_token", NONE],
  ["auth.clearJwt", () => backend.auth.clearJwt(), "auth_clear_jwt", NONE],
  [
    "auth.exchange",
    () => backend.auth.exchange({ cognitoAccessToken: "a", cognitoRefreshToken: "r" }),
    "auth_exchange",
    { args: { velloc_url: V, cognito_access_token: "a", cognito_refresh_token: "r" } },
  ],
  [
    "auth.refresh",
    () => backend.auth.refresh({ currentJwt: "j" }),
    "auth_refresh",
    { args: { velloc_url: V, current_jwt: "j" } },
  ],
  [
    "auth.deviceStart",
    () => backend.auth.deviceStart({ deviceFingerprint: "fp" }),
    "auth_device_start",
    { args: { velloc_url: V, device_fingerprint: "fp" } },
  ],
  [
    "auth.devicePoll",
    () => backend.auth.devicePoll({ deviceCode: "dc" }),
    "auth_device_poll",
    { args: { velloc_url: V, device_code: "dc" } },
  ],
  [
    "auth.revoke",
    () => backend.auth.revoke({ currentJwt: "j", jti: "id" }),
    "auth_revoke",
    { args: { velloc_url: V, current_jwt: "j", jti: "id" } },
  ],
  [
    "auth.desktopExchange",
    () => backend.auth.desktopExchange({ code: "c", verifier: "v" }),
    "auth_complete_desktop_exchange",
    { args: { code: "c", verifier: "v" } },
  ],
  [
    "auth.openSignInUrl",
    () => backend.auth.openSignInUrl("https://x/login"),
    "auth_open_signin_url",
    { url: "https://x/login" },
  ],
  ["db.listSupported", () => backend.db.listSupported(), "db_list_supported", NONE],
  [
    "db.connect",
    () => backend.db.connect("postgres", { host: "h" }),
    "db_connect",
    { databaseType: "postgres", connectionParams: { host: "h" } },
  ],
  [
    "db.validate",
    () => backend.db.validate("mysql", { port: "1" }),
    "db_validate",
    { databaseType: "mysql", connectionParams: { port: "1" } },
  ],
  ["db.schemas ignores its arguments", () => backend.db.schemas("x", 1), "db_schemas", NONE],
  ["db.tables", () => backend.db.tables(["public"]), "db_tables", { schemas: ["public"] }],
  ["db.tables without schemas", () => backend.db.tables(), "db_tables", {}],
  ["db.columns without schema", () => backend.db.columns("orders"), "db_columns", { tableName: "orders" }],
  [
    "db.columns with null schema",
    () => backend.db.columns("orders", null),
    "db_columns",
    { tableName: "orders", schema: null },
  ],
  ["db.validateQuery", () => backend.db.validateQuery("select 1"), "db_validate_query", { query: "select 1" }],
  ["db.previewQuery", () => backend.db.previewQuery("q", 1), "db_preview_query", { query: "q", limit: 1 }],
  [
    "db.rowCounts trims pairs, noCache false",
    () => backend.db.rowCounts([{ schema: "s", table: "t", rowCount: 4, extra: true }]),
    "db_row_counts",
    { pairs: [{ schema: "s", table: "t" }], noCache: false },
  ],
  [
    "db.columnCounts with noCache",
    () => backend.db.columnCounts([{ schema: null, table: "t" }], { noCache: true }),
    "db_column_counts",
    { pairs: [{ schema: null, table: "t" }], noCache: true },
  ],
  [
    "gen.generate maps set fields only",
    () =>
      backend.gen.generate({
        api_type: "rest",
        table_name: "orders",
        schemas: [null],
        enable_audit: false,
        db_role: null,
        indexes_by_table: { x: 1 },
        tool_role_grants: {},
      }),
    "gen_generate",
    { apiType: "rest", tableName: "orders", schemas: [null], enableAudit: false, dbRole: null },
  ],
  [
    "gen.saveArtifact",
    () => backend.gen.saveArtifact("/a", "/b"),
    "gen_save_artifact",
    { artifactPath: "/a", destination: "/b" },
  ],
  [
    "gen.pickup",
    () => backend.gen.pickup("https://d", "g1", "rest"),
    "gen_pickup",
    { downloadUrl: "https://d", generationId: "g1", apiType: "rest" },
  ],
  [
    "gen.publish without user_sub",
    () => backend.gen.publish({ generation_id: "g", bundle_name: "b", api_type: "rest" }),
    "gen_publish",
    { generationId: "g", bundleName: "b", apiType: "rest", userSub: null },
  ],
  [
    "servers.start passes the object, undefined left out",
    () => backend.servers.start({ tableName: "t", apiType: "rest", dbConfig: undefined, generationId: null }),
    "servers_start",
    { tableName: "t", apiType: "rest", generationId: null },
  ],
  ["servers.stop", () => backend.servers.stop({ serverKey: "k_rest" }), "servers_stop", { serverKey: "k_rest" }],
  ["servers.list", () => backend.servers.list(), "servers_list", NONE],
  ["servers.active", () => backend.servers.active(), "servers_active", NONE],
  [
    "servers.setExposure",
    () => backend.servers.setExposure({ generationId: "g", upstreamPort: 80, mode: "lan" }),
    "servers_set_exposure",
    { generationId: "g", upstreamPort: 80, mode: "lan" },
  ],
  [
    "servers.rename",
    () => backend.servers.rename({ generationId: "g", displayName: "n" }),
    "servers_rename",
    { generationId: "g", displayName: "n" },
  ],
  ["servers.restart", () => backend.servers.restart({ generationId: "g" }), "servers_restart", { generationId: "g" }],
  [
    "servers.findConflict",
    () => backend.servers.findConflict({ inputs: { a: 1 } }),
    "servers_find_conflict",
    { inputs: { a: 1 } },
  ],
  [
    "servers.proxyRequest",
    () => backend.servers.proxyRequest({ generationId: "g", method: "GET", path: "/x", headers: {} }),
    "servers_proxy_request",
    { generationId: "g", method: "GET", path: "/x", headers: {} },
  ],
  ["history.list", () => backend.history.list({ q: "x" }), "history_list", { payload: { q: "x" } }],
  ["history.list without payload", () => backend.history.list(), "history_list", {}],
  ["history.get", () => backend.history.get("g"), "history_get", { genId: "g" }],
  ["history.delete", () => backend.history.delete("g"), "history_delete", { genId: "g" }],
  ["history.sync", () => backend.history.sync(), "history_sync", NONE],
  [
    "history.findByCloudGenId",
    () => backend.history.findByCloudGenId("c"),
    "history_find_by_cloud_gen_id",
    { generationId: "c" },
  ],
  [
    "history.regenerate",
    () => backend.history.regenerate({ generationId: "g" }),
    "history_regenerate",
    { generationId: "g" },
  ],
  [
    "history.diffGenerated",
    () => backend.history.diffGenerated({ generationId: "g" }),
    "history_diff_generated",
    { generationId: "g" },
  ],
  ["settings.getRetention", () => backend.settings.getRetention(), "settings_get_retention", NONE],
  ["settings.setRetention", () => backend.settings.setRetention("30d"), "settings_set_retention", { retention: "30d" }],
  ["settings.clearHistory", () => backend.settings.clearHistory(), "settings_clear_history", NONE],
  ["status.snapshot", () => backend.status.snapshot(), "status_snapshot", NONE],
  ["proxy.url", () => backend.proxy.url("/x"), "proxy_url", { path: "/x" }],
  ["proxy.port", () => backend.proxy.port(), "proxy_port", NONE],
  ["fs.readTextFile", () => backend.fs.readTextFile({ path: "/f" }), "fs_read_text_file", { path: "/f" }],
  ["fs.listDir", () => backend.fs.listDir({ path: "/d" }), "fs_list_dir", { path: "/d" }],
  ["kessop.swaggerSpec", () => backend.kessop.swaggerSpec("t"), "kessop_swagger_spec", { tableName: "t" }],
  ["kessop.soapWsdl", () => backend.kessop.soapWsdl("t"), "kessop_soap_wsdl", { tableName: "t" }],
  [
    "kessop.readPickupManifest",
    () => backend.kessop.readPickupManifest("g"),
    "kessop_read_pickup_manifest",
    { generationId: "g" },
  ],
  [
    "grpc.connect",
    () => backend.grpc.connect({ target_url: "h:1", tls: false }),
    "grpc_connect",
    { targetUrl: "h:1", tls: false },
  ],
  [
    "grpc.list_methods",
    () => backend.grpc.list_methods({ connection_id: "c" }),
    "grpc_list_methods",
    { connectionId: "c" },
  ],
  [
    "grpc.describe_method",
    () => backend.grpc.describe_method({ connection_id: "c", method: "S.M" }),
    "grpc_describe_method",
    { connectionId: "c", method: "S.M" },
  ],
  [
    "grpc.invoke_unary",
    () =>
      backend.grpc.invoke_unary({
        connection_id: "c",
        method: "S.M",
        request_json: { a: 1 },
        metadata: [["k", "v"]],
        deadline_ms: 0,
      }),
    "grpc_invoke_unary",
    { connectionId: "c", method: "S.M", requestJson: { a: 1 }, metadata: [["k", "v"]], deadlineMs: 0 },
  ],
  ["grpc.disconnect", () => backend.grpc.disconnect({ connection_id: "c" }), "grpc_disconnect", { connectionId: "c" }],
  ["schemaCache.get", () => backend.schemaCache.get({ host: "h" }), "schema_cache_get", { payload: { host: "h" } }],
  ["schemaCache.put", () => backend.schemaCache.put({ host: "h" }), "schema_cache_put", { payload: { host: "h" } }],
  [
    "schemaCache.invalidate",
    () => backend.schemaCache.invalidate({ host: "h" }),
    "schema_cache_invalidate",
    { payload: { host: "h" } },
  ],
  [
    "mcpInspector.start sends only its four keys",
    () =>
      backend.mcpInspector.start({
        bundleDir: "/b",
        bundleName: "n",
        dbPassword: "p",
        extra: 1,
      } as unknown as Parameters<typeof backend.mcpInspector.start>[0]),
    "mcp_preview_start",
    { bundleDir: "/b", bundleName: "n", dbPassword: "p" },
  ],
  [
    "mcpInspector.send",
    () => backend.mcpInspector.send({ previewId: "p", message: { id: 1 } }),
    "mcp_preview_send",
    { previewId: "p", message: { id: 1 } },
  ],
  ["mcpInspector.stop", () => backend.mcpInspector.stop({ previewId: "p" }), "mcp_preview_stop", { previewId: "p" }],
  [
    "mcpInspector.clientConfig",
    () => backend.mcpInspector.clientConfig({ bundleDir: "/b", bundleName: "n", dbConfig: { host: "h" } }),
    "mcp_client_config",
    { bundleDir: "/b", bundleName: "n", dbConfig: { host: "h" } },
  ],
  ["policyFoundation.get", () => backend.policyFoundation.get(), "policy_foundation_get", NONE],
  [
    "policyFoundation.save",
    () => backend.policyFoundation.save({ attributeSchema: [{ name: "a", claim: "c" }] }),
    "policy_foundation_put",
    { attributeSchema: [{ name: "a", claim: "c" }] },
  ],
  ["drafts.list default", () => backend.drafts.list(), "drafts_list", { includeDeleted: false }],
  ["drafts.list with deleted", () => backend.drafts.list(true), "drafts_list", { includeDeleted: true }],
  ["drafts.get", () => backend.drafts.get("d"), "drafts_get", { draftId: "d" }],
  ["drafts.save", () => backend.drafts.save({ draft_id: "d" }), "drafts_save", { payload: { draft_id: "d" } }],
  ["drafts.delete", () => backend.drafts.delete("d"), "drafts_delete", { draftId: "d" }],
  ["drafts.restore", () => backend.drafts.restore("d"), "drafts_restore", { draftId: "d" }],
  ["velloc.listWorkspaces", () => backend.velloc.listWorkspaces(), "vl_list_workspaces", NONE],
  ["velloc.listProjects", () => backend.velloc.listProjects("w"), "vl_list_projects", { workspaceId: "w" }],
  ["velloc.health", () => backend.velloc.health(), "vl_health", NONE],
  [
    "velloc.publish with a path sends no bytes",
    () =>
      backend.velloc.publish({ workspaceId: "w", artifactPath: "/a.zip", artifactZip: new Uint8Array([1]), name: "n" }),
    "vl_publish_artifact",
    { workspaceId: "w", artifactPath: "/a.zip", artifactZip: null, name: "n" },
  ],
  [
    "velloc.publish with bytes only",
    () =>
      backend.velloc.publish({
        workspaceId: "w",
        artifactPath: "",
        artifactZip: new Uint8Array([0, 255, 7]),
        projectId: "p",
      }),
    "vl_publish_artifact",
    { workspaceId: "w", artifactPath: null, artifactZip: [0, 255, 7], projectId: "p" },
  ],
  [
    "velloc.saveDraft",
    () => backend.velloc.saveDraft({ workspaceId: "w", files: [], draftId: "d", wizardState: {}, name: "n" }),
    "vl_save_draft",
    { workspaceId: "w", files: [], name: "n", draftId: "d", wizardState: {} },
  ],
  [
    "velloc.draftArtifactsAvailable",
    () => backend.velloc.draftArtifactsAvailable(),
    "vl_draft_artifacts_available",
    NONE,
  ],
  ["velloc.getUrl", () => backend.velloc.getUrl(), "vl_get_url", NONE],
  [
    "velloc.readArtifactFiles",
    () => backend.velloc.readArtifactFiles("/a"),
    "vl_read_artifact_files",
    { artifactPath: "/a" },
  ],
  [
    "velloc.deploy defaults envOverrides",
    () => backend.velloc.deploy({ workspaceId: "w", projectId: "p", artifactId: "a", targetType: "t" }),
    "vl_deploy",
    { workspaceId: "w", projectId: "p", artifactId: "a", targetType: "t", envOverrides: {} },
  ],
  ["openExternalUrl", () => backend.openExternalUrl("https://e"), "open_external_url", { url: "https://e" }],
];

describe("backend client wire format", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
    bridge.reply("drafts_list", { drafts: [] });
    bridge.reply("gen_read_artifact_zip", { zip_base64: "" });
  });

  it.each(WIRE)("%s", async (_name, call, command, args) => {
    await call();
    expect(bridge.calls).toHaveLength(1);
    const [sent] = bridge.calls;
    expect(sent!.cmd).toBe(command);
    if (args === NONE) {
      expect(sent!.hasArgs).toBe(false);
    } else {
      expect(sent!.hasArgs).toBe(true);
      // toStrictEqual: a key sent with undefined would fail here.
      expect(sent!.args).toStrictEqual(args);
      expect(Object.keys(sent!.args!)).toEqual(Object.keys(args));
    }
  });
});

describe("backend client results", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
  });

  it("drafts.list resolves with the drafts list", async () => {
    bridge.reply("drafts_list", { drafts: [{ draft_id: "a" }], other: 1 });
    await expect(backend.drafts.list()).resolves.toEqual([{ draft_id: "a" }]);
  });

  it.each([
    [{ error: "missing" }, null],
    [{ error: "" }, { error: "" }],
    [{ draft_id: "d" }, { draft_id: "d" }],
  ])("drafts.get of %j gives %j", async (reply, expected) => {
    bridge.reply("drafts_get", reply);
    await expect(backend.drafts.get("d")).resolves.toEqual(expected);
  });

  it("desktopExchange turns an error reply into a plain error", async () => {
    bridge.reply("auth_complete_desktop_exchange", { error: "session_cap_exceeded" });
    const e = await backend.auth.desktopExchange({ code: "c", verifier: "v" }).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(Error);
    expect(e).not.toBeInstanceOf(ApiError);
    expect((e as Error).message).toBe("session_cap_exceeded");
  });

  it("desktopExchange passes a token reply through", async () => {
    bridge.reply("auth_complete_desktop_exchange", { jwt: "j", exp: 5 });
    await expect(backend.auth.desktopExchange({ code: "c", verifier: "v" })).resolves.toEqual({ jwt: "j", exp: 5 });
  });

  it.each([
    ["AAH/", [0, 1, 255]],
    ["aGk=", [104, 105]],
    ["", []],
  ])("readArtifactZip decodes %j", async (b64, bytes) => {
    bridge.reply("gen_read_artifact_zip", { zip_base64: b64 });
    const out = await backend.gen.readArtifactZip("/a");
    expect(out).toBeInstanceOf(Uint8Array);
    expect(Array.from(out)).toEqual(bytes);
  });

  it("readArtifactZip rejects text that is not Base64", async () => {
    bridge.reply("gen_read_artifact_zip", { zip_base64: "not base64!" });
    await expect(backend.gen.readArtifactZip("/a")).rejects.toThrow();
  });

  it.each([
    ["velloc.health", () => backend.velloc.health(), "vl_health", { ok: false }],
    [
      "velloc.draftArtifactsAvailable",
      () => backend.velloc.draftArtifactsAvailable(),
      "vl_draft_artifacts_available",
      false,
    ],
  ] as const)("%s never rejects", async (_n, call, cmd, fallback) => {
    bridge.reject(cmd, '{"code":"sidecar.no_writer"}');
    await expect(call()).resolves.toEqual(fallback);
  });

  it("velloc.publish with neither path nor bytes fails before any command", async () => {
    await expect(backend.velloc.publish({ workspaceId: "w", artifactPath: "" })).rejects.toThrow();
    expect(bridge.calls).toHaveLength(0);
  });

  it.each([
    "listDatabases",
    "connect",
    "listTables",
    "getTableColumns",
    "validateQuery",
    "previewQuery",
    "generate",
    "deploy",
    "stopServer",
    "serverStatus",
    "saveArtifact",
    "health",
  ] as const)("kessop.%s is a placeholder that calls nothing", async (name) => {
    const e = await (backend.kessop[name] as (...a: unknown[]) => Promise<unknown>)("x").catch((x: unknown) => x);
    expect(e).toBeInstanceOf(NotImplementedError);
    expect((e as Error).name).toBe("NotImplementedError");
    expect((e as Error).message).toContain("backend command not implemented yet: kessop." + name);
    expect(bridge.calls).toHaveLength(0);
  });

  it("invoke_command rejects with the normalised ApiError", async () => {
    bridge.reject("db_connect", '{"code":"db.unreachable","details":{"context":{"host":"h"}}}');
    const e = await invoke_command("db_connect", { databaseType: "postgres" }).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect(e).toMatchObject({ code: "db.unreachable", details: { context: { host: "h" } } });
  });

  it("a missing bridge becomes an internal ApiError", async () => {
    delete window.__CORVANE__;
    const e = await invoke_command("status_snapshot").catch((x: unknown) => x);
    expect(e).toMatchObject({ code: "internal" });
  });
});
