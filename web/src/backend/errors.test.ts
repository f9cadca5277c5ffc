import { describe, expect, it, vi } from "vitest";
import {
  ApiError,
  NotImplementedError,
  build_error_report,
  describe_error,
  error_catalog,
  error_report_file_name,
  error_sentence,
  field_aware_hint,
  is_known,
  lookup,
  normalise_backend_error,
  redact_report_value,
} from "./errors";

const INTERNAL = error_catalog.internal!;

describe("normalise_backend_error", () => {
  const cases: [string, unknown, string, unknown][] = [
    [
      "compact JSON with details",
      '{"code":"db.unreachable","details":{"context":{"host":"h"}}}',
      "db.unreachable",
      { context: { host: "h" } },
    ],
    ["compact JSON without details", '{"code":"gen.template_error"}', "gen.template_error", undefined],
    ["JSON after a prefix", 'HTTP 409: {"code":"conflict","details":1}', "conflict", 1],
    ["sidecar prefix", "sidecar returned error: sidecar.exited", "sidecar.exited", undefined],
    ["sidecar prefix with padding", "sidecar returned error:   db.auth_failed  ", "db.auth_failed", undefined],
    [
      "sidecar prefix with only blanks",
      "sidecar returned error:    ",
      "internal",
      { context: { rawError: "sidecar returned error:    " } },
    ],
    ["bare dotted code", "db.auth_failed", "db.auth_failed", undefined],
    ["bare code in mixed case", "  DB.Auth_Failed ", "DB.Auth_Failed", undefined],
    ["word without a dot", "timeout", "internal", { context: { rawError: "timeout" } }],
    ["ipc channel closed", "ipc channel closed", "internal", { context: { rawError: "ipc channel closed" } }],
    [
      "brace without valid JSON falls through",
      "HTTP 500: {broken",
      "internal",
      { context: { rawError: "HTTP 500: {broken" } },
    ],
    ["brace, broken JSON, then a code", "{x} a.b", "internal", { context: { rawError: "{x} a.b" } }],
    ["JSON whose code is not text", '{"code":5}', "internal", { context: { rawError: '{"code":5}' } }],
    ["object with code", { code: "auth.forbidden", details: { a: 1 } }, "auth.forbidden", { a: 1 }],
    ["error whose message is a code", new Error("drafts.not_found"), "drafts.not_found", undefined],
    ["error whose message is JSON", new Error('{"code":"x.y"}'), "x.y", undefined],
    ["object with neither", { foo: 1 }, "internal", { context: { rawError: "[object Object]" } }],
    ["number", 42, "internal", { context: { rawError: "42" } }],
    ["null", null, "internal", { context: { rawError: "null" } }],
    ["undefined", undefined, "internal", { context: { rawError: "undefined" } }],
  ];

  it.each(cases)("%s", (_name, reason, code, details) => {
    const e = normalise_backend_error(reason);
    expect(e).toBeInstanceOf(ApiError);
    expect(e.name).toBe("ApiError");
    expect(e.message).toBe(code);
    expect(e.code).toBe(code);
    expect(e.details).toEqual(details);
  });
});

describe("error catalogue", () => {
  it("holds its entries in order, internal last", () => {
    const codes = Object.keys(error_catalog);
    expect(codes).toHaveLength(100);
    expect(codes[0]).toBe("db.invalid_config");
    expect(codes.at(-1)).toBe("internal");
  });

  it.each([
    ["db.unreachable", true, "Can't reach the database"],
    ["preview.port_conflict", true, "Port is already in use"],
    ["sidecar.exited", true, "Background service stopped"],
    ["gen.pickup_failed", true, "Couldn't download the bundle"],
    ["no.such_code", false, INTERNAL.title],
    ["DB.AUTH_FAILED", false, INTERNAL.title],
    ["toString", false, INTERNAL.title],
  ])("lookup(%s)", (code, known, title) => {
    expect(is_known(code)).toBe(known);
    expect(lookup(code).title).toBe(title);
  });
});

describe("field-aware hint", () => {
  it.each([
    ["no details", undefined, null],
    ["details not an object", "x", null],
    ["context reason trimmed", { context: { reason: "  host is required  ", hint: "h" } }, "host is required"],
    ["blank reason skipped for hint", { context: { reason: "  ", hint: "use a port" } }, "use a port"],
    ["context field", { context: { field: "port" } }, "port"],
    ["top-level field", { field: " host " }, "Check the “host” field."],
    [
      "traceback, last matching line",
      { traceback: "Traceback\n  ValueError: first\n  File x\nTypeError:   port must be int  \n\n" },
      "port must be int",
    ],
    ["traceback without a match", { traceback: "KeyError: x" }, null],
  ])("%s", (_name, details, expected) => {
    expect(field_aware_hint(details)).toBe(expected);
  });
});

describe("error toast content", () => {
  it.each([
    [
      "catalogued code with details offers Report",
      new ApiError("db.unreachable", { context: {} }),
      undefined,
      error_catalog["db.unreachable"]!.title,
      error_catalog["db.unreachable"]!.hint,
      true,
    ],
    [
      "unknown code: internal title and hint, no Report",
      new ApiError("no.such_code"),
      undefined,
      INTERNAL.title,
      INTERNAL.hint,
      false,
    ],
    [
      "internal with a screen's fallback",
      new ApiError("internal", { context: { rawError: "x" } }),
      "Connection failed",
      "Connection failed",
      INTERNAL.hint,
      true,
    ],
    [
      "internal with the default fallback",
      new ApiError("internal", { context: { rawError: "x" } }),
      undefined,
      INTERNAL.title,
      INTERNAL.hint,
      true,
    ],
    [
      "request.invalid with a padded reason",
      new ApiError("request.invalid", { context: { reason: "  name is too long " } }),
      undefined,
      "Invalid request",
      "name is too long",
      true,
    ],
    [
      "db.invalid_config with only a field",
      new ApiError("db.invalid_config", { field: "host" }),
      undefined,
      "Missing connection details",
      "Check the “host” field.",
      true,
    ],
    [
      "request.invalid without a usable hint",
      new ApiError("request.invalid", { other: 1 }),
      undefined,
      "Invalid request",
      error_catalog["request.invalid"]!.hint,
      true,
    ],
    [
      "gen.schema_incompatible names what cannot be served",
      new ApiError("gen.schema_incompatible", { reason: "Column doc (xml) of s.t cannot be sorted: x" }),
      undefined,
      "Schema is incompatible",
      "Column doc (xml) of s.t cannot be sorted: x",
      true,
    ],
    [
      "gen.schema_incompatible without a reason",
      new ApiError("gen.schema_incompatible", { missing_columns: ["x"] }),
      undefined,
      "Schema is incompatible",
      error_catalog["gen.schema_incompatible"]!.hint,
      true,
    ],
    ["plain error", new Error("boom"), "Load failed", "Load failed", "boom", false],
    [
      "not implemented",
      new NotImplementedError("kessop.connect"),
      "Connect failed",
      "Connect failed",
      "Corvane backend command not implemented yet: kessop.connect",
      false,
    ],
    ["a bare value", "oops", undefined, "Something went wrong", "oops", false],
  ])("%s", (_name, error, fallback, title, description, report) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const c = describe_error(error, fallback);
    expect(c.title).toBe(title);
    expect(c.description).toBe(description);
    expect(c.report !== undefined).toBe(report);
    warn.mockRestore();
  });

  it("warns about a code the catalogue lacks", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    describe_error(new ApiError("no.such_code"));
    describe_error(new ApiError("sidecar.exited"));
    describe_error(new ApiError("internal"));
    expect(warn.mock.calls).toEqual([["Unknown error code from backend: no.such_code"]]);
  });
});

describe("error texts shown on screens", () => {
  // What a user reads for a failure: the catalogue's sentence, never a bare code on its own.
  it.each([
    [
      "catalogued code",
      new ApiError("db.auth_failed"),
      undefined,
      "Authentication failed. Check the username and password.",
    ],
    [
      "code the catalogue lacks keeps it as detail",
      new ApiError("velloc.not_yet_known", { reason: "a newer service" }),
      undefined,
      `${INTERNAL.title}. ${INTERNAL.hint} (velloc.not_yet_known)`,
    ],
    [
      "internal shows the backend's own text",
      new ApiError("internal", { context: { rawError: "network: Could not resolve host: velloc.example" } }),
      "Couldn't start device sign-in",
      `Couldn't start device sign-in. ${INTERNAL.hint} (network: Could not resolve host: velloc.example)`,
    ],
    ["internal without details", new ApiError("internal"), undefined, `${INTERNAL.title}. ${INTERNAL.hint}`],
    [
      "a plain error",
      new Error("Doesn't look like a valid token."),
      "Sign-in failed",
      "Sign-in failed. Doesn't look like a valid token.",
    ],
    [
      "a long raw text is cut",
      new ApiError("internal", { context: { rawError: "x".repeat(400) } }),
      undefined,
      `${INTERNAL.title}. ${INTERNAL.hint} (${"x".repeat(300)}…)`,
    ],
  ])("%s", (_name, error, fallback, sentence) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(error_sentence(error, fallback)).toBe(sentence);
    warn.mockRestore();
  });
});

describe("error report", () => {
  it("carries code, time, the program's version, details and a stack, in that order", () => {
    const now = new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6));
    const r = build_error_report(new ApiError("db.unreachable", { a: 1 }), now);
    expect(Object.keys(r)).toEqual(["code", "timestamp", "app_version", "details", "stack"]);
    expect(r).toMatchObject({
      code: "db.unreachable",
      timestamp: "2026-01-02T03:04:05.006Z",
      app_version: __APP_VERSION__,
      details: { a: 1 },
    });
    expect(r.stack).toContain("ApiError");
    expect(build_error_report(new ApiError("x.y"), now).details).toBeNull();
    const traceback = "Traceback (most recent call last):\nValueError: bad";
    expect(build_error_report(new ApiError("request.invalid", { traceback }), now).stack).toBe(traceback);
  });

  it.each([
    ["a password member", { host: "h", password: "hunter2" }, { host: "h", password: "[removed]" }],
    [
      "nested secrets",
      { context: { db: { apiKey: "k", user: "ada", port: 5432 } } },
      { context: { db: { apiKey: "[removed]", user: "[removed]", port: 5432 } } },
    ],
    [
      "a connection address",
      { url: "postgresql://ada:hunter2@db:5432/x" },
      { url: "postgresql://ada:[removed]@db:5432/x" },
    ],
    [
      "key=value pairs",
      { rawError: "connect failed: host=db password=hunter2 port=1" },
      { rawError: "connect failed: host=db password=[removed] port=1" },
    ],
    [
      "a signed token in a text",
      ["Bearer abc.def", "got eyJhbGciOi.eyJzdWIiOjF9.sig back"],
      ["Bearer [removed]", "got [removed] back"],
    ],
    ["an e-mail address", { message: "no account for ada@example.com" }, { message: "no account for [removed]" }],
    [
      "plain values stay",
      { host: "db", port: 5432, tables: ["a", "b"], ok: null },
      { host: "db", port: 5432, tables: ["a", "b"], ok: null },
    ],
  ])("leaves out %s", (_name, value, expected) => {
    expect(redact_report_value(value)).toEqual(expected);
  });

  it("is named after the code and the saving moment", () => {
    expect(error_report_file_name(new ApiError("db.unreachable"), 1767323045006)).toBe(
      "error-db.unreachable-1767323045006.json",
    );
  });
});
