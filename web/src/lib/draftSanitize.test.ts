import { describe, expect, it } from "vitest";
import { db_config_allowlist, sanitize_db_config } from "./draftSanitize";

const typed = {
  host: "db.local",
  port: "",
  database: "",
  username: "app",
  password: "s3cret",
  useSsl: false,
  region: "eu-west-1",
  accessKeyId: "AKIA0000",
  secretAccessKey: "hush",
  account: "org-acct",
  warehouse: "WH",
  schema: "",
  role: "",
};

describe("sanitize_db_config", () => {
  it.each<[string, string | null, Record<string, unknown>]>([
    [
      "postgres keeps host, user and a false SSL switch",
      "postgres",
      { host: "db.local", username: "app", useSsl: false },
    ],
    ["sqlserver keeps the same as postgres", "sqlserver", { host: "db.local", username: "app", useSsl: false }],
    ["mysql", "mysql", { host: "db.local", username: "app", useSsl: false }],
    [
      "snowflake keeps account and warehouse",
      "snowflake",
      { host: "db.local", username: "app", account: "org-acct", warehouse: "WH" },
    ],
    ["dynamodb keeps only the region", "dynamodb", { region: "eu-west-1" }],
    ["bigquery keeps nothing", "bigquery", {}],
    ["an unknown engine keeps nothing", "ignite", {}],
    ["a note key is not an engine", "_comment", {}],
    ["no engine", null, {}],
  ])("%s", (_name, engine, want) => {
    const out = sanitize_db_config(engine, typed);
    expect(out).toEqual(want);
    expect(Object.keys(out)).toEqual(Object.keys(want));
  });

  it("never lists a secret", () => {
    for (const fields of Object.values(db_config_allowlist)) {
      expect(fields).not.toContain("password");
      expect(fields).not.toContain("secretAccessKey");
      expect(fields).not.toContain("accessKeyId");
    }
  });

  it("treats a missing config as empty", () => expect(sanitize_db_config("postgres", undefined)).toEqual({}));
});
