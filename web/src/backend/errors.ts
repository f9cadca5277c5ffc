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
  // Codes the screens can meet beyond the ones above: every code the program and its service send has a text.
  "auth.invalid_url": {
    status: 400,
    title: "Sign-in address refused",
    hint: "The sign-in page's address isn't a secure Velloc address. Check the app's Velloc setting.",
  },
  "auth.login_failed": {
    status: 502,
    title: "Sign-in failed",
    hint: "The sign-in service refused the request. Try again in a moment.",
  },
  "auth.no_opener": {
    status: 501,
    title: "Can't open the browser",
    hint: "No web browser could be started on this system. Sign in with an auth token or a device code instead.",
  },
  "auth.open_failed": {
    status: 502,
    title: "Couldn't open the browser",
    hint: "The system browser didn't start. Try again, or sign in with an auth token.",
  },
  "auth.not_signed_in": { status: 401, title: "Not signed in", hint: "Sign in to Velloc to use this feature." },
  "fs.invalid_path": { status: 400, title: "Invalid path", hint: "The path is empty or malformed." },
  "fs.is_a_directory": { status: 400, title: "That is a folder", hint: "Choose a file, not a folder." },
  "fs.not_a_directory": { status: 400, title: "Not a folder", hint: "Choose a folder, not a file." },
  "fs.not_a_file": {
    status: 400,
    title: "Not a file",
    hint: "This is a pipe or device, not a file that can be shown here.",
  },
  "fs.not_found": {
    status: 404,
    title: "File not found",
    hint: "The file or folder no longer exists. It may have been moved or deleted.",
  },
  "fs.not_text": { status: 415, title: "Not a text file", hint: "This file isn't text and can't be shown here." },
  "fs.outside_data_dir": {
    status: 403,
    title: "Outside the app's folders",
    hint: "Only files inside Pelmora's own data folder can be opened here.",
  },
  "fs.private_file": {
    status: 403,
    title: "A private file",
    hint: "This file holds the app's own secrets and is never shown.",
  },
  "fs.permission_denied": {
    status: 403,
    title: "Permission denied",
    hint: "The system doesn't allow reading this file or folder.",
  },
  "fs.too_large": {
    status: 413,
    title: "File too large",
    hint: "This file is too large to show here. Open it in an editor instead.",
  },
  "fs.unreadable": {
    status: 500,
    title: "Couldn't read the file",
    hint: "The file couldn't be read. Check that its disk is available.",
  },
  "gen.artifact_not_found": {
    status: 404,
    title: "Bundle not found",
    hint: "The generated bundle is no longer on disk. Generate it again.",
  },
  "gen.artifact_unreadable": {
    status: 500,
    title: "Bundle can't be read",
    hint: "The generated bundle is damaged or unreadable. Generate it again.",
  },
  "gen.invalid_destination": {
    status: 400,
    title: "Can't save there",
    hint: "Choose a folder you can write to, and a file name without slashes.",
  },
  "gen.pickup_failed": {
    status: 502,
    title: "Couldn't download the bundle",
    hint: "The bundle from Velloc couldn't be downloaded or unpacked. Check your connection and open the link from Velloc again.",
  },
  "gen.save_failed": {
    status: 500,
    title: "Couldn't save the bundle",
    hint: "Writing the bundle failed. Check the free disk space and that the folder is writable.",
  },
  "grpc.bad_descriptors": {
    status: 502,
    title: "Unreadable service description",
    hint: "The server's reflection answer couldn't be read as a proto description.",
  },
  "grpc.bad_tls_file": {
    status: 400,
    title: "Unusable certificate or key",
    hint: "The chosen file couldn't be used for TLS. Pick a PEM certificate or key that belong together.",
  },
  "grpc.call_failed": {
    status: 502,
    title: "Call failed",
    hint: "The gRPC call failed. Check the request and the server's log.",
  },
  "grpc.connect_failed": {
    status: 502,
    title: "Couldn't connect",
    hint: "The gRPC server didn't accept the connection. Check the address, the port and the TLS setting.",
  },
  "grpc.invalid_metadata": {
    status: 400,
    title: "Invalid metadata",
    hint: "Header names may hold lower-case letters, digits, '-', '_' and '.'; values must be text.",
  },
  "grpc.invalid_method": { status: 400, title: "Unknown method", hint: "Pick a method from the service list." },
  "grpc.invalid_request": {
    status: 400,
    title: "Invalid request",
    hint: "The request must be a JSON object that matches the method's input message.",
  },
  "grpc.invalid_target": {
    status: 400,
    title: "Invalid address",
    hint: "Enter the server as host:port, without a scheme or a path.",
  },
  "grpc.not_found": {
    status: 404,
    title: "Method not found",
    hint: "The server doesn't offer this service or method. Connect again to refresh the list.",
  },
  "grpc.reflection_unavailable": {
    status: 501,
    title: "Reflection isn't available",
    hint: "The server doesn't answer gRPC reflection, so its methods can't be listed.",
  },
  "grpc.unavailable": {
    status: 503,
    title: "Server unavailable",
    hint: "The gRPC server can't be reached. Check that it is running.",
  },
  "grpc.unknown_connection": {
    status: 404,
    title: "Connection closed",
    hint: "This connection is no longer open. Connect again.",
  },
  "history.bundle_missing": {
    status: 404,
    title: "Bundle missing",
    hint: "The bundle of this generation is no longer on disk. Generate it again.",
  },
  "history.not_found": {
    status: 404,
    title: "Generation not found",
    hint: "This generation is no longer in the history.",
  },
  "history.not_regenerable": {
    status: 409,
    title: "Can't regenerate",
    hint: "This generation doesn't hold the inputs needed to generate it again.",
  },
  "kessop.manifest_not_found": {
    status: 404,
    title: "Bundle details not found",
    hint: "The bundle's manifest is missing. Open the link from Velloc again.",
  },
  "mcp.bundle_not_found": {
    status: 404,
    title: "MCP bundle not found",
    hint: "The MCP bundle is no longer on disk. Generate it again.",
  },
  "mcp.preview_failed": {
    status: 500,
    title: "MCP preview didn't start",
    hint: "The MCP bundle's tool server did not start. Its log is in the server logs; generate the bundle again.",
  },
  "mcp.preview_not_found": {
    status: 404,
    title: "MCP preview not running",
    hint: "The MCP preview has stopped. Start it again.",
  },
  "policy_foundation.invalid_schema": {
    status: 400,
    title: "Invalid attribute map",
    hint: "Each attribute needs a name and the login claim it comes from.",
  },
  "schema_cache.invalid_data": {
    status: 400,
    title: "Schema not cached",
    hint: "The schema data was malformed and wasn't kept. It is read from the database instead.",
  },
  "schema_cache.invalid_key": {
    status: 400,
    title: "Schema not cached",
    hint: "The cache key was malformed. The schema is read from the database instead.",
  },
  "servers.bundle_not_found": {
    status: 404,
    title: "Bundle not found",
    hint: "The bundle of this server is no longer on disk. Generate it again.",
  },
  "servers.database_unreachable": {
    status: 502,
    title: "Can't reach the database",
    hint: "The preview server couldn't connect to its database. Check that the database is running, then reconnect.",
  },
  "servers.invalid_claims": {
    status: 400,
    title: "Invalid test claims",
    hint: "Only role, sub and org can be set, each a short text.",
  },
  "servers.invalid_mode": { status: 400, title: "Invalid exposure", hint: "Choose local or LAN exposure." },
  "servers.invalid_name": { status: 400, title: "Invalid name", hint: "Enter a name that isn't blank." },
  "servers.no_lan_address": {
    status: 503,
    title: "No network address",
    hint: "This machine has no LAN address. Connect to a network and try again.",
  },
  "servers.not_found": { status: 404, title: "Server not found", hint: "This preview server isn't running any more." },
  "servers.start_failed": {
    status: 500,
    title: "Preview server didn't start",
    hint: "The server ended while starting. Check the server log.",
  },
  "servers.unsupported_api_type": {
    status: 400,
    title: "Unsupported API type",
    hint: "This bundle's API type can't be previewed here.",
  },
  "settings.invalid_retention": {
    status: 400,
    title: "Invalid retention",
    hint: "Keep the history forever or for a number of days.",
  },
  "sidecar.answer_too_large": {
    status: 507,
    title: "Answer too large",
    hint: "The answer was too large to pass to the window. Ask for less (fewer rows or tables).",
  },
  "sidecar.exited": {
    status: 503,
    title: "Background service stopped",
    hint: "Pelmora's background service ended and is starting again. Try again in a moment.",
  },
  "sidecar.heartbeat_failed": {
    status: 503,
    title: "Background service not responding",
    hint: "Pelmora's background service stopped answering and is starting again. Try again in a moment.",
  },
  "sidecar.internal": {
    status: 500,
    title: "Something went wrong",
    hint: "The background service met an unexpected error. If it persists, report it.",
  },
  "sidecar.no_writer": {
    status: 503,
    title: "Background service not ready",
    hint: "Pelmora's background service is starting. Try again in a moment.",
  },
  "sidecar.spawn_failed": {
    status: 503,
    title: "Background service didn't start",
    hint: "Pelmora's background service couldn't be started. Restart the app; if it persists, report it.",
  },
  "sidecar.unknown_method": {
    status: 501,
    title: "Not available",
    hint: "This version of the background service doesn't offer that operation. Update the app.",
  },
  "sidecar.unreadable_frame": {
    status: 500,
    title: "Request not understood",
    hint: "The background service couldn't read a request. If it persists, report it.",
  },
  "sidecar.unreadable_reply": {
    status: 500,
    title: "Answer not understood",
    hint: "The background service sent an answer that couldn't be read. If it persists, report it.",
  },
  "velloc.artifact_not_found": {
    status: 404,
    title: "Artifact not found",
    hint: "Velloc has no artifact for this bundle any more. Publish it again.",
  },
  "velloc.bundle_too_large": {
    status: 413,
    title: "Bundle too large",
    hint: "The bundle exceeds Velloc's upload limit. Select fewer tables.",
  },
  "velloc.http_error": {
    status: 502,
    title: "Velloc refused the request",
    hint: "Velloc answered with an error. Try again; if it persists, contact support.",
  },
  "velloc.insecure_url": {
    status: 400,
    title: "Insecure Velloc address",
    hint: "The Velloc address must start with https://.",
  },
  "velloc.no_artifact": { status: 404, title: "Nothing to publish", hint: "Generate the bundle before publishing it." },
  "velloc.not_configured": {
    status: 503,
    title: "Velloc isn't set up",
    hint: "This installation has no Velloc address configured.",
  },
  "velloc.unreachable": {
    status: 502,
    title: "Can't reach Velloc",
    hint: "Check your internet connection and try again.",
  },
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
    // The generator names what it cannot serve (a table, a column and its type).
    const reason = isObject(error.details) ? error.details.reason : undefined;
    if (error.code === "gen.schema_incompatible" && nonBlank(reason)) hint = reason.trim();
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
