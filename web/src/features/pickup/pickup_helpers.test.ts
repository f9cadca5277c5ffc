import { describe, expect, it } from "vitest";
import {
  can_run,
  connection_defaults_from_hint,
  known_api_type,
  landing_view,
  run_view,
  server_url,
} from "./pickup_helpers";

describe("landing", () => {
  it("names the bundle after a deep link's table and hands the run page its tables and hint", () => {
    const v = landing_view(
      {
        generation_id: "g",
        table_name: "orders",
        api_type: "graphql",
        artifact_path: "/a.zip",
        pickup_dir: "/p",
        db_hint: { dbKind: "postgres" },
      },
      null,
    );
    expect(v).toMatchObject({
      bundleName: "orders",
      apiType: "graphql",
      firstTable: "orders",
      pickupDir: "/p",
    });
    expect(v.run).toEqual({
      fromPickup: true,
      bundleName: "orders",
      apiType: "graphql",
      tables: ["orders"],
      artifactPath: "/a.zip",
      pickupDir: "/p",
      dbHint: { dbKind: "postgres" },
    });
  });

  it("falls back to the manifest, and to rest", () => {
    const v = landing_view(null, {
      bundle_name: "shop_api",
      tables: ["a", "b"],
      pickup_dir: "/m",
    });
    expect(v).toMatchObject({
      bundleName: "shop_api",
      apiType: "rest",
      firstTable: "a",
      pickupDir: "/m",
    });
    expect(v.run).toMatchObject({
      tables: ["a", "b"],
      artifactPath: null,
      dbHint: null,
    });
  });

  it("has no run state without a bundle name", () => {
    expect(landing_view(null, { tables: [] }).run).toBeNull();
    expect(landing_view(null, null)).toMatchObject({
      bundleName: undefined,
      firstTable: undefined,
      run: null,
    });
  });
});

describe("API type of a pickup", () => {
  it.each<[unknown[], string]>([
    [["GRPC"], "grpc"],
    [["<img src=x onerror=alert(1)>", "soap"], "soap"],
    [["graphql;", null], "rest"],
    [[undefined, " mcp "], "mcp"],
  ])("%j gives %s", (candidates, type) => {
    expect(known_api_type(...candidates)).toBe(type);
  });

  it("a landing whose payload names markup as its type shows the manifest's known one", () => {
    const view = landing_view({ api_type: "<b>x</b>", table_name: "orders" } as never, { api_type: "grpc" } as never);
    expect(view.apiType).toBe("grpc");
    expect(view.run?.apiType).toBe("grpc");
  });
});

describe("connection defaults from the link's hints", () => {
  it.each([
    ["no hint", null, { host: "", port: "", database: "", username: "", password: "" }],
    [
      "postgres without a port takes its default",
      { dbKind: "postgres", dbHost: "db" },
      { host: "db", port: "5432", database: "", username: "", password: "" },
    ],
    [
      "every hint, SSL off",
      {
        dbKind: "mysql",
        dbHost: "h",
        dbPort: "3307",
        dbDatabase: "shop",
        dbUser: "u",
        dbUseSsl: "false",
      },
      {
        host: "h",
        port: "3307",
        database: "shop",
        username: "u",
        password: "",
        useSsl: false,
      },
    ],
    [
      "SSL stays unset unless the text is false",
      { dbKind: "postgres", dbPort: "1", dbUseSsl: "no" },
      { host: "", port: "1", database: "", username: "", password: "" },
    ],
    [
      "an engine without a default port",
      {
        dbKind: "snowflake",
        dbAccount: "org-acc",
        dbWarehouse: "WH",
        dbRole: "R",
      },
      {
        host: "",
        port: "",
        database: "",
        username: "",
        password: "",
        account: "org-acc",
        warehouse: "WH",
        role: "R",
      },
    ],
    [
      "dynamodb's region",
      { dbKind: "dynamodb", dbRegion: "eu-west-1" },
      {
        host: "",
        port: "",
        database: "",
        username: "",
        password: "",
        region: "eu-west-1",
      },
    ],
  ])("%s", (_, hint, expected) => {
    expect(connection_defaults_from_hint(hint)).toEqual(expected);
  });
});

describe("run page", () => {
  it.each([
    [
      "from the router state, in lower case",
      { bundleName: "orders", apiType: "GRAPHQL", tables: ["orders"] },
      null,
      {
        bundleName: "orders",
        apiType: "graphql",
        tables: ["orders"],
        serverKey: "orders_graphql",
      },
    ],
    [
      "from the manifest",
      null,
      { bundle_name: "b", api_type: "grpc", tables: ["x", "y"] },
      {
        bundleName: "b",
        apiType: "grpc",
        tables: ["x", "y"],
        serverKey: "b_grpc",
      },
    ],
    ["nothing known", null, { tables: null }, { bundleName: "", apiType: "rest", tables: [], serverKey: "_rest" }],
  ])("%s", (_, state, manifest, expected) => {
    expect(run_view(state, manifest)).toEqual(expected);
  });

  const base = {
    starting: false,
    engine: "postgres",
    config: { password: "pw" },
    validation: null,
    insecureAck: null,
  };
  const ack = {
    acceptedAt: 1,
    host: "h",
    sslModeUsed: "disable",
    reason: "server_rejected" as const,
  };
  it.each<[string, Partial<Parameters<typeof can_run>[0]>, boolean]>([
    ["a password", {}, true],
    ["while starting", { starting: true }, false],
    ["no engine", { engine: "" }, false],
    ["no password", { config: { password: "" } }, false],
    [
      "dynamodb needs both keys, not a password",
      { engine: "dynamodb", config: { password: "pw", accessKeyId: "k" } },
      false,
    ],
    [
      "dynamodb with both keys",
      {
        engine: "dynamodb",
        config: { accessKeyId: "k", secretAccessKey: "s" },
      },
      true,
    ],
    ["an unacknowledged plain connection", { validation: { sslModeUsed: "disable" } }, false],
    ["an acknowledged plain connection", { validation: { sslModeUsed: "disable" }, insecureAck: ack }, true],
  ])("Run preview with %s: %s", (_, over, enabled) => {
    expect(can_run({ ...base, ...over })).toBe(enabled);
  });

  it.each([
    [
      {
        running: false,
        mode: "local",
        publicPort: null,
        lanIp: null,
        port: 8000,
      },
      null,
    ],
    [
      {
        running: true,
        mode: "local",
        publicPort: null,
        lanIp: null,
        port: 8000,
      },
      "http://localhost:8000",
    ],
    [
      {
        running: true,
        mode: "lan",
        publicPort: 9100,
        lanIp: "192.168.1.5",
        port: 8000,
      },
      "http://192.168.1.5:9100",
    ],
    [{ running: true, mode: "lan", publicPort: 9100, lanIp: null, port: 8000 }, "http://localhost:8000"],
    [
      {
        running: true,
        mode: "local",
        publicPort: null,
        lanIp: null,
        port: null,
      },
      null,
    ],
  ])("server URL of %j", (p, url) => {
    expect(server_url(p)).toBe(url);
  });
});
