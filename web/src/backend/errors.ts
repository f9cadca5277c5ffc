// One error type for every backend failure, and the catalogue of known codes.

import { isObject } from "@/lib/is_object";

export const PRODUCT_NAME = "Corvane";

export class ApiError extends Error {
  readonly code: string;
  readonly details: unknown;

  constructor(code: string, details?: unknown) {
    super(code);
    this.name = "ApiError";
    this.code = code;
    if (details !== undefined) this.details = details;
  }

  get hasDetails(): boolean {
    return this.details !== undefined && this.details !== null;
  }
}

export class NotImplementedError extends Error {
  constructor(operation: string) {
    super(`${PRODUCT_NAME} backend command not implemented yet: ${operation}`);
    this.name = "NotImplementedError";
  }
}

const SIDECAR_PREFIX = "sidecar returned error: ";
const DOTTED_CODE = /^[a-z][a-z0-9_]*(\.[a-z0-9_]+)+$/i;

function textOf(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** Turns any rejection of a command call into an ApiError. Never throws. */
export function normalise_backend_error(reason: unknown): ApiError {
  if (reason instanceof ApiError) return reason;
  if (isObject(reason)) {
    if (typeof reason.code === "string") return new ApiError(reason.code, reason.details);
    if (typeof reason.message === "string") return normalise_backend_error(reason.message);
    return new ApiError("internal", { context: { rawError: textOf(reason) } });
  }
  if (typeof reason === "string") {
    const brace = reason.indexOf("{");
    if (brace >= 0) {
      try {
        const parsed: unknown = JSON.parse(reason.slice(brace));
        if (isObject(parsed) && typeof parsed.code === "string") return new ApiError(parsed.code, parsed.details);
      } catch {
        // Not JSON from the brace on: a free text that happens to hold one.
      }
    }
    if (reason.startsWith(SIDECAR_PREFIX)) {
      const rest = reason.slice(SIDECAR_PREFIX.length).trim();
      if (rest !== "") return new ApiError(rest);
    }
    const trimmed = reason.trim();
    if (DOTTED_CODE.test(trimmed)) return new ApiError(trimmed);
    return new ApiError("internal", { context: { rawError: reason } });
  }
  return new ApiError("internal", { context: { rawError: textOf(reason) } });
}

export interface CatalogEntry {
  status: number;
  title: string;
  hint: string;
}

export const error_catalog: Readonly<Record<string, CatalogEntry>> = Object.freeze({
  "db.invalid_config": {
    status: 400,
    title: "Missing connection details",
    hint: "Required fields are missing for this database type.",
  },
  "db.unreachable": {
    status: 502,
    title: "Can't reach the database",
    hint: "Check the host, port, and network access. Confirm the database accepts connections from this machine.",
  },
  "db.auth_failed": { status: 401, title: "Authentication failed", hint: "Check the username and password." },
  "db.ssl_required": {
    status: 400,
    title: "SSL is required",
    hint: "This database requires SSL. Enable it in the connection settings.",
  },
  "db.ssl_failed": {
    status: 502,
    title: "SSL handshake failed",
    hint: "The database refused the SSL handshake. Check the certificate or downgrade settings.",
  },
  "db.unsupported_schema": {
    status: 422,
    title: "Unsupported schema",
    hint: "The selected tables are missing primary keys or use unsupported column types.",
  },
  "db.unsupported_kind": {
    status: 400,
    title: "This database isn't supported yet",
    hint: "Pelmora can't connect to this database type yet — support is on the roadmap. Pick a different database to continue.",
  },
  "db.driver_missing": {
    status: 501,
    title: "Database driver not installed",
    hint: "This installation doesn't include the driver for this database type. Update the app or contact support.",
  },
  "db.query_failed": {
    status: 400,
    title: "Query failed",
    hint: "The query was rejected by the database. Check syntax and table/column names.",
  },
  "gen.template_error": {
    status: 500,
    title: "Code generation failed",
    hint: "The template engine raised an error. Try regenerating; if it persists, report it.",
  },
  "gen.db_kind_unsupported": {
    status: 400,
    title: "Generation isn't available for this database yet",
    hint: "You can connect and browse this database, but API generation for it is still in development.",
  },
  "gen.schema_incompatible": {
    status: 422,
    title: "Schema is incompatible",
    hint: "The schema can't be expressed in the selected API style. Try a different API type or adjust selected tables.",
  },
  "gen.bundle_name_taken": { status: 409, title: "Bundle name already in use", hint: "Pick a different bundle name." },
  "gen.no_tables_selected": {
    status: 400,
    title: "Select at least one table",
    hint: "Generation requires one or more tables (or a custom query).",
  },
  "preview.port_conflict": {
    status: 409,
    title: "Port is already in use",
    hint: "Another process is using this port. Stop it or let Kessop pick another.",
  },
  "preview.sandbox_denied": {
    status: 422,
    title: "Sandbox blocked the preview",
    hint: "macOS sandbox refused the subprocess. Try CORVANE_SANDBOX=off if you're debugging.",
  },
  "preview.crashed": {
    status: 500,
    title: "Preview server crashed",
    hint: "The subprocess exited unexpectedly. Check server logs.",
  },
  "preview.start_timeout": {
    status: 504,
    title: "Preview didn't start in time",
    hint: "The server didn't bind its port within the timeout. Check the generated code.",
  },
  "deploy.s3_upload_failed": {
    status: 507,
    title: "Couldn't upload artifact",
    hint: "S3 upload failed. Try again; if it persists, contact support.",
  },
  "deploy.vl_publish_failed": {
    status: 502,
    title: "Velloc publish failed",
    hint: "Couldn't publish to Velloc. Try again or check the connection.",
  },
  "deploy.quota_exceeded": {
    status: 507,
    title: "Storage quota exceeded",
    hint: "Your plan's storage quota is exceeded. Upgrade or remove old artifacts.",
  },
  "auth.token_expired": { status: 401, title: "Session expired", hint: "Sign in again to continue." },
  "auth.token_invalid": { status: 401, title: "Invalid credentials", hint: "Sign in again." },
  "auth.cognito_unavailable": {
    status: 502,
    title: "Sign-in service unavailable",
    hint: "Couldn't reach the sign-in service. Try again in a moment.",
  },
  "auth.forbidden": { status: 403, title: "Not allowed", hint: "This account doesn't have access to that resource." },
  "drafts.not_found": {
    status: 404,
    title: "Draft not found",
    hint: "The draft may have been deleted on another device.",
  },
  "drafts.cap_reached": {
    status: 409,
    title: "Draft limit reached",
    hint: "Delete unused drafts to make room for new ones.",
  },
  "drafts.sync_conflict": {
    status: 409,
    title: "Draft conflict",
    hint: "Another device modified this draft. Reload to see the latest version.",
  },
  "drafts.save_failed": {
    status: 500,
    title: "Couldn't save draft",
    hint: "The draft couldn't be saved. Auto-save will retry.",
  },
  "request.invalid": { status: 400, title: "Invalid request", hint: "Some required fields are missing or malformed." },
  internal: {
    status: 500,
    title: "Something went wrong",
    hint: "An unexpected error occurred. If it persists, contact support.",
  },
});

export function is_known(code: string): boolean {
  return Object.prototype.hasOwnProperty.call(error_catalog, code);
}

export function lookup(code: string): CatalogEntry {
  return is_known(code) ? error_catalog[code]! : error_catalog.internal!;
}

const FIELD_AWARE = new Set(["request.invalid", "db.invalid_config"]);
const TRACEBACK_LINE = /^(?:ValueError|TypeError):\s*(.+)$/;

function nonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

/** A hint drawn from the details of a validation failure, or null. */
export function field_aware_hint(details: unknown): string | null {
  if (!isObject(details)) return null;
  if (isObject(details.context)) {
    for (const key of ["reason", "hint", "field", "message"] as const) {
      const v = details.context[key];
      if (nonBlank(v)) return v.trim();
    }
  }
  if (nonBlank(details.field)) return `Check the “${details.field.trim()}” field.`;
  if (typeof details.traceback === "string") {
    const lines = details.traceback
      .split(/\r?\n/)
      .map((l) => l.trim())
      .filter((l) => l !== "");
    for (let i = lines.length - 1; i >= 0; i--) {
      const m = TRACEBACK_LINE.exec(lines[i]!);
      if (m) return m[1]!.trim();
    }
  }
  return null;
}

export const DEFAULT_ERROR_TITLE = "Something went wrong";

export interface ErrorToastContent {
  title: string;
  description: string;
  /** What the catalogue cannot say: a code it lacks, or the backend's own text behind "internal". */
  detail?: string;
  /** Present when the failure can be reported. */
  report?: ApiError;
}

const DETAIL_LIMIT = 300;

function raw_error_text(details: unknown): string | null {
  if (!isObject(details) || !isObject(details.context)) return null;
  const raw = details.context.rawError;
  if (!nonBlank(raw)) return null;
  const t = raw.trim();
  return t.length > DETAIL_LIMIT ? t.slice(0, DETAIL_LIMIT) + "…" : t;
}

/** What the error toast of a failure says; kept apart from the toaster so it can be checked alone. */
export function describe_error(error: unknown, fallbackTitle: string = DEFAULT_ERROR_TITLE): ErrorToastContent {
  if (error instanceof ApiError) {
    const entry = lookup(error.code);
    if (error.code !== "internal" && !is_known(error.code)) {
      console.warn("Unknown error code from backend: " + error.code);
    }
    const title = error.code === "internal" && fallbackTitle !== DEFAULT_ERROR_TITLE ? fallbackTitle : entry.title;
    let hint = entry.hint;
    if (FIELD_AWARE.has(error.code)) hint = field_aware_hint(error.details) ?? hint;
    const content: ErrorToastContent = { title, description: hint };
    const detail = is_known(error.code)
      ? error.code === "internal"
        ? raw_error_text(error.details)
        : null
      : error.code;
    if (detail) content.detail = detail;
    if (error.hasDetails) content.report = error;
    return content;
  }
  const description = error instanceof Error ? error.message : textOf(error);
  return { title: fallbackTitle, description };
}

/** One line for a screen that shows a failure inline: never a bare code. */
export function error_sentence(error: unknown, fallbackTitle: string = DEFAULT_ERROR_TITLE): string {
  const c = describe_error(error, fallbackTitle);
  const text = c.title === c.description ? c.title : `${c.title}. ${c.description}`;
  return c.detail ? `${text} (${c.detail})` : text;
}

export interface ErrorReport {
  code: string;
  timestamp: string;
  app_version: string;
  details: unknown;
  /** The backend's traceback when it sent one, else where the page met the failure. */
  stack: string | null;
}

export const APP_VERSION: string = typeof __APP_VERSION__ === "string" ? __APP_VERSION__ : "dev";

export const REDACTED = "[removed]";
// Members whose values are secrets or say who the user is.
const PRIVATE_KEY =
  /pass(word|wd)?|secret|token|jwt|auth|api[_-]?key|credential|cookie|session|e-?mail|user(name)?$|^sub$/i;
const PRIVATE_TEXT: [RegExp, string][] = [
  // user:password@ in a connection address
  [/([a-z][a-z0-9+.-]*:\/\/[^\s:/@]*:)[^\s@/]+@/gi, `$1${REDACTED}@`],
  // key=value pairs of a connection string or a query
  [/\b(password|pwd|passwd|secret|token|api[_-]?key)=([^\s&;]+)/gi, `$1=${REDACTED}`],
  // signed tokens
  [/\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*/g, REDACTED],
  [/\bBearer\s+[^\s"']+/gi, `Bearer ${REDACTED}`],
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, REDACTED],
];

function redact_text(text: string): string {
  return PRIVATE_TEXT.reduce((t, [re, by]) => t.replace(re, by), text);
}

/** A copy of a report value without credentials or personal data, as the report dialog promises. */
export function redact_report_value(value: unknown, depth = 0): unknown {
  if (typeof value === "string") return redact_text(value);
  if (depth > 20 || typeof value !== "object" || value === null) return value;
  if (Array.isArray(value)) return value.map((v) => redact_report_value(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) {
    out[k] = PRIVATE_KEY.test(k) && v !== null && v !== undefined ? REDACTED : redact_report_value(v, depth + 1);
  }
  return out;
}

export function build_error_report(error: ApiError, now: Date = new Date()): ErrorReport {
  const details = error.details === undefined ? null : error.details;
  const traceback = isObject(details) && typeof details.traceback === "string" ? details.traceback : null;
  const stack = traceback ?? (typeof error.stack === "string" && error.stack !== "" ? error.stack : null);
  return {
    code: error.code,
    timestamp: now.toISOString(),
    app_version: APP_VERSION,
    details: redact_report_value(details),
    stack: stack === null ? null : redact_text(stack),
  };
}

export function error_report_file_name(error: ApiError, nowMs: number): string {
  return `error-${error.code}-${nowMs}.json`;
}
