import { describe, expect, it } from "vitest";
import {
  build_connection_params,
  engine_catalog,
  engine_display_name,
  engine_id_of,
  make_insecure_ack,
  pick_default_schema,
} from "./engine_catalog";
import { default_db_config, type DbConfig } from "./wizard_state";

const cfg = (patch: Partial<DbConfig>): DbConfig => ({
  ...default_db_config(),
  host: "h",
  port: "1",
  database: "d",
  username: "u",
  password: "p",
  region: "r",
  accessKeyId: "ak",
  secretAccessKey: "sk",
  account: "a",
  warehouse: "w",
  schema: "s",
  role: "ro",
  ...patch,
});
const common = { host: "h", port: "1", database: "d", username: "u", password: "p" };

describe("build_connection_params", () => {
  it.each<[string, Partial<DbConfig>, Record<string, string>]>([
    ["postgres", {}, common],
    ["postgres", { useSsl: true }, common],
    ["postgres", { useSsl: false }, { ...common, sslmode: "disable" }],
    ["bigquery", { useSsl: false }, { ...common, sslmode: "disable" }],
    ["snowflake", { useSsl: false }, { ...common, account: "a", warehouse: "w", schema: "s", role: "ro" }],
    ["dynamodb", { useSsl: false }, { ...common, region: "r", accessKeyId: "ak", secretAccessKey: "sk" }],
  ])("%s %j", (engine, patch, want) => expect(build_connection_params(engine, cfg(patch))).toEqual(want));

  it("leaves out fields the config lacks", () => {
    expect(build_connection_params("postgres", { host: "h" })).toEqual({ host: "h" });
  });
});

describe("pick_default_schema", () => {
  it.each<[string[], string | undefined]>([
    [["information_schema", "sales", "public"], "public"],
    [["sys_audit", "sysdba", "app"], "app"],
    [["pg_catalog", "pg_toast"], "pg_catalog"],
    [["Public", "system", "mysql_app"], "Public"],
    [["performance_schema", "mysql_app", "shop"], "shop"],
    [[], undefined],
  ])("%j", (schemas, want) => expect(pick_default_schema(schemas)).toBe(want));
});

describe("catalogue", () => {
  it("has twelve engines, two not selectable", () => {
    expect(engine_catalog).toHaveLength(12);
    expect(engine_catalog.filter((e) => !e.selectable).map((e) => e.id)).toEqual(["ignite", "db2"]);
  });
  it.each([
    ["sqlserver", "SQL Server"],
    ["custom", "custom"],
    [null, "Database"],
  ])("name of %s", (id, want) => expect(engine_display_name(id)).toBe(want));
});

describe("make_insecure_ack", () => {
  it.each<[Partial<DbConfig>, string | undefined, Record<string, unknown>]>([
    [{ host: "db", useSsl: false }, "disable", { host: "db", sslModeUsed: "disable", reason: "user_disabled" }],
    [{ host: "", account: "acct" }, undefined, { host: "acct", sslModeUsed: "disable", reason: "server_rejected" }],
    [{ region: "eu" }, "disable", { host: "eu", reason: "server_rejected" }],
  ])("%j", (config, mode, want) =>
    expect(make_insecure_ack(config, mode, 5)).toMatchObject({ acceptedAt: 5, ...want }),
  );
});

describe("engine_id_of", () => {
  it.each([
    ["postgresql", "postgres"],
    ["PostgreSQL", "postgres"],
    ["mssql", "sqlserver"],
    ["sqlserver", "sqlserver"],
    ["mysql", "mysql"],
    ["cassandra", "cassandra"],
    ["", null],
    [undefined, null],
  ])("%s", (kind, want) => expect(engine_id_of(kind)).toBe(want));
});
