import Ajv, { type ValidateFunction } from "ajv";
import addFormats from "ajv-formats";

export interface GrpcMethod {
  name: string;
  client_streaming: boolean;
  server_streaming: boolean;
}

export interface GrpcService {
  name: string;
  methods: GrpcMethod[];
}

export type MethodKind = "unary" | "server" | "client" | "bidi";

export function method_kind(m: Pick<GrpcMethod, "client_streaming" | "server_streaming"> | undefined): MethodKind {
  if (!m) return "unary";
  if (m.client_streaming && m.server_streaming) return "bidi";
  if (m.server_streaming) return "server";
  if (m.client_streaming) return "client";
  return "unary";
}

export function find_method(services: GrpcService[], full: string | null): GrpcMethod | undefined {
  if (!full) return undefined;
  const dot = full.lastIndexOf(".");
  const service = services.find((s) => s.name === full.slice(0, dot));
  return service?.methods.find((m) => m.name === full.slice(dot + 1));
}

export const STREAM_COMMANDS: Record<Exclude<MethodKind, "unary">, string> = {
  server: "grpc.invoke_server_stream",
  client: "grpc.invoke_client_stream",
  bidi: "grpc.invoke_bidi",
};

export const INVOKE_LABELS: Record<MethodKind, string> = {
  unary: "Invoke",
  server: "Invoke (server stream)",
  client: "Invoke (client stream)",
  bidi: "Invoke (bidi)",
};

let ajv: Ajv | null = null;
const compiled = new WeakMap<object, ValidateFunction>();

function validator(schema: object): ValidateFunction {
  let v = compiled.get(schema);
  if (!v) {
    if (!ajv) {
      ajv = new Ajv({ allErrors: true, strict: false });
      addFormats(ajv);
    }
    v = ajv.compile(schema);
    compiled.set(schema, v);
  }
  return v;
}

/** The request value, or the message that stops the call. */
export function check_request(
  text: string,
  schema: unknown,
): { ok: true; value: unknown } | { ok: false; message: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { ok: false, message: `JSON parse error: ${e instanceof Error ? e.message : String(e)}` };
  }
  if (schema && typeof schema === "object") {
    let validate: ValidateFunction;
    try {
      validate = validator(schema);
    } catch (e) {
      // A schema that cannot be compiled checks nothing but the syntax.
      console.warn("request schema not usable:", e);
      return { ok: true, value };
    }
    if (!validate(value)) return { ok: false, message: ajv!.errorsText(validate.errors) };
  }
  return { ok: true, value };
}

/** What the deadline field stores: the number typed, or 5000 for empty, zero or not a number. */
export function deadline_from_input(text: string): number {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) || n === 0 ? 5000 : n;
}

/** Editor text of a stored request: a text value unchanged, anything else as indented JSON. */
export function request_text(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value ?? {}, null, 2);
}

export function is_error_item(item: unknown): boolean {
  if (typeof item !== "object" || item === null) return false;
  const e = (item as Record<string, unknown>).error;
  return typeof e === "object" && e !== null && typeof (e as Record<string, unknown>).code === "string";
}

export function frame_payload(item: unknown): unknown {
  if (typeof item === "object" && item !== null && "response_json" in item)
    return (item as Record<string, unknown>).response_json;
  return item;
}

// The frame editors' line height (set on the editor) and the padding around the lines.
export const EDITOR_LINE_PX = 19;
const EDITOR_PAD_PX = 12;
const FRAME_MAX_LINES = 30;

/**
 * Height of a read-only frame editor: every line of the indented JSON, so a record is read whole
 * without scrolling inside it (a size cut from the text's length showed 6 fields of 11), up to 30
 * lines; larger payloads scroll.
 */
export function frame_editor_height(payload: unknown): number {
  const lines = (JSON.stringify(payload, null, 2) ?? "").split("\n").length;
  return Math.min(FRAME_MAX_LINES, Math.max(3, lines)) * EDITOR_LINE_PX + EDITOR_PAD_PX;
}

function sample_of(schema: unknown, depth: number): unknown {
  if (typeof schema !== "object" || schema === null || depth > 4) return null;
  const s = schema as { type?: unknown; enum?: unknown; properties?: unknown; format?: unknown };
  if (Array.isArray(s.enum)) return s.enum[0] ?? null;
  const types = (Array.isArray(s.type) ? s.type : [s.type]).filter((t) => t !== "null");
  const type = types[0];
  if (type === "object" || (type === undefined && typeof s.properties === "object")) {
    const out: Record<string, unknown> = {};
    const props = typeof s.properties === "object" && s.properties !== null ? s.properties : {};
    for (const [k, v] of Object.entries(props)) out[k] = sample_of(v, depth + 1);
    return out;
  }
  if (type === "array") return [];
  if (type === "integer" || type === "number") return 0;
  if (type === "boolean") return false;
  if (type === "string") return s.format === "date-time" ? "1970-01-01T00:00:00Z" : "";
  return null;
}

/** The request editor's first text for a method: its request message with a value of each field's type. */
export function request_template(schema: unknown): string {
  const value = sample_of(schema, 0);
  return JSON.stringify(typeof value === "object" && value !== null ? value : {}, null, 2);
}
