import { beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "@/backend/errors";
import { default_wizard_state, type DbConfig } from "@/lib/wizard/wizard_state";
import {
  CONNECTED_TOAST,
  open_connection,
  type ConnectionPurpose,
  type ConnectionTarget,
  type DbCalls,
} from "./connection_sequence";

const toasts = vi.hoisted(() => ({ success: vi.fn(), warning: vi.fn(), error: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));

const config: DbConfig = {
  ...default_wizard_state().dbConfig,
  host: "h",
  port: "5432",
  database: "d",
  username: "u",
  password: "pw",
};

/** A target that logs each write in order, and an attempt counter that a test can move on. */
function target() {
  const log: [string, unknown][] = [];
  let attempt = 0;
  const t: ConnectionTarget = {
    begin: () => {
      const mine = ++attempt;
      return () => mine === attempt;
    },
    setStatus: (v) => log.push(["status", v]),
    setValidation: (v) => log.push(["validation", v]),
    setAvailableSchemas: (v) => log.push(["availableSchemas", v]),
    setAvailableTables: (v) => log.push(["availableTables", v]),
    setSchemasLoading: (v) => log.push(["schemasLoading", v]),
    setState: (v) => log.push(["state", v]),
    goTo: (v) => log.push(["goTo", v]),
  };
  return { t, log, supersede: () => t.begin() };
}

function calls(over: Partial<DbCalls> = {}): DbCalls & { log: string[] } {
  const log: string[] = [];
  return {
    log,
    validate:
      over.validate ??
      (async (engine) => (log.push(`validate ${engine}`), { latencyMs: 12, sslModeUsed: "require", serverInfo: "pg" })),
    connect: over.connect ?? (async (engine) => void log.push(`connect ${engine}`)),
    schemas: over.schemas ?? (async () => (log.push("schemas"), { schemas: ["pg_catalog", "public", "sales"] })),
  };
}

const validation = { latencyMs: 12, serverInfo: "pg", method: undefined, sslModeUsed: "require" };

beforeEach(() => Object.values(toasts).forEach((f) => f.mockClear()));

describe("open_connection", () => {
  it("connect starts the choices over and picks the default schema", async () => {
    const { t, log } = target();
    const db = calls();
    await open_connection("connect", "postgres", config, t, db);
    expect(db.log).toEqual(["validate postgres", "connect postgres", "schemas"]);
    expect(log).toEqual([
      ["status", "testing"],
      ["schemasLoading", true],
      ["validation", null],
      ["availableSchemas", []],
      ["availableTables", []],
      ["state", { insecureAck: null, selectedSchemas: [], selectedTables: [], selectedColumnsByTable: {} }],
      ["validation", validation],
      ["status", "success"],
      ["availableSchemas", ["pg_catalog", "public", "sales"]],
      ["state", { selectedSchemas: ["public"] }],
      ["schemasLoading", false],
    ]);
    expect(toasts.success).toHaveBeenCalledWith("Connected · 12ms", { id: CONNECTED_TOAST });
  });

  it("resume keeps what the draft restored and says so once the schemas are listed", async () => {
    const { t, log } = target();
    await open_connection("resume", "postgres", config, t, calls());
    expect(log).toEqual([
      ["status", "testing"],
      ["schemasLoading", true],
      ["validation", validation],
      ["status", "success"],
      ["availableSchemas", ["pg_catalog", "public", "sales"]],
      ["schemasLoading", false],
    ]);
    expect(toasts.success).toHaveBeenCalledWith("Resumed · 12ms");
  });

  it("warns after a connect without SSL", async () => {
    const { t } = target();
    const db = calls({ validate: async () => ({ latencyMs: 7, sslModeUsed: "disable" }) });
    await open_connection("connect", "postgres", config, t, db);
    expect(toasts.warning).toHaveBeenCalledWith("Connected without SSL · 7ms — server doesn't support it", {
      id: CONNECTED_TOAST,
    });
    expect(toasts.success).not.toHaveBeenCalled();
  });

  it.each<[ConnectionPurpose, "validate" | "connect", string, [string, unknown][]]>([
    ["connect", "validate", "Authentication failed", []],
    ["connect", "connect", "Authentication failed", []],
    ["resume", "validate", "db.auth_failed", [["goTo", "connection"]]],
    ["resume", "connect", "db.auth_failed", [["goTo", "connection"]]],
  ])("%s failing at %s shows %j inline", async (purpose, at, inline, after) => {
    const { t, log } = target();
    const db = calls({ [at]: async () => Promise.reject(new ApiError("db.auth_failed")) });
    await open_connection(purpose, "postgres", config, t, db);
    const failure = log.slice(log.findIndex(([k, v]) => k === "validation" && v !== null && "error" in (v as object)));
    expect(failure).toEqual([
      ["validation", { error: inline }],
      ["status", "error"],
      ["schemasLoading", false],
      ...after,
    ]);
    expect(toasts.error).toHaveBeenCalledTimes(1);
    expect(toasts.success).not.toHaveBeenCalled();
  });

  it.each<[ConnectionPurpose, string]>([
    ["connect", "Connection failed"],
    ["resume", "Resume failed"],
  ])("%s: a failure the catalogue cannot name is toasted as %j", async (purpose, title) => {
    const { t } = target();
    await open_connection(
      purpose,
      "postgres",
      config,
      t,
      calls({ connect: async () => Promise.reject(new ApiError("internal")) }),
    );
    expect(toasts.error).toHaveBeenCalledWith(title, expect.anything());
  });

  it("an error that is not the backend's shows its text inline either way", async () => {
    for (const purpose of ["connect", "resume"] as const) {
      const { t, log } = target();
      await open_connection(
        purpose,
        "postgres",
        config,
        t,
        calls({ validate: async () => Promise.reject(new Error("socket closed")) }),
      );
      expect(log).toContainEqual(["validation", { error: "socket closed" }]);
    }
  });

  it.each<[ConnectionPurpose, [string, unknown][]]>([
    [
      "connect",
      [
        ["availableSchemas", []],
        ["state", { selectedSchemas: [] }],
        ["schemasLoading", false],
      ],
    ],
    ["resume", [["schemasLoading", false]]],
  ])("%s: a failed schema list leaves the connection open", async (purpose, tail) => {
    const { t, log } = target();
    await open_connection(
      purpose,
      "postgres",
      config,
      t,
      calls({ schemas: async () => Promise.reject(new ApiError("db.unreachable")) }),
    );
    expect(log.slice(log.findIndex(([k, v]) => k === "status" && v === "success") + 1)).toEqual(tail);
    expect(toasts.error).toHaveBeenCalledTimes(1);
  });

  it.each<[ConnectionPurpose, "validate" | "connect" | "schemas", boolean]>([
    ["connect", "validate", true],
    ["connect", "connect", true],
    ["connect", "schemas", false],
    ["resume", "validate", true],
    ["resume", "connect", true],
    ["resume", "schemas", false],
  ])("%s: an answer to %s after a newer attempt began changes nothing", async (purpose, at, fails) => {
    const { t, log, supersede } = target();
    let written = 0;
    const db = calls({
      [at]: async () => {
        supersede();
        written = log.length;
        if (fails) throw new ApiError("db.auth_failed");
        return at === "schemas" ? { schemas: ["public"] } : { latencyMs: 1 };
      },
    });
    await open_connection(purpose, "postgres", config, t, db);
    expect(log.slice(written)).toEqual([]);
    expect(toasts.error).not.toHaveBeenCalled();
    expect(toasts.success).toHaveBeenCalledTimes(purpose === "connect" && at === "schemas" ? 1 : 0);
  });

  it("without an engine nothing is sent, but older answers are still dropped", async () => {
    const { t, log } = target();
    const db = calls();
    const older = { current: () => true };
    older.current = t.begin();
    await open_connection("connect", null, config, t, db);
    expect(db.log).toEqual([]);
    expect(log).toEqual([]);
    expect(older.current()).toBe(false);
  });
});
