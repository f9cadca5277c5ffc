// Reads one history record in the page's camelCase form (the history pages share the same form).
import { backend } from "@/backend/client";
import type { GenerationRecord } from "./server_text";

const camel = (key: string) => key.replace(/_([a-z0-9])/g, (_m, c: string) => c.toUpperCase());

/** Each snake_case key of the backend's record under its camelCase name; null values left out. */
export function to_generation_record(raw: unknown): GenerationRecord | null {
  if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return null;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(raw)) {
    if (v === null || v === undefined) continue;
    const name = k === "cloud_s3_key" ? "s3Key" : camel(k);
    if (!(name in out)) out[name] = v;
  }
  return typeof out.generationId === "string" ? (out as GenerationRecord) : null;
}

export async function load_generation_record(generationId: string): Promise<GenerationRecord> {
  const record = to_generation_record(await backend.history.get(generationId));
  if (!record) throw new Error("internal");
  return record;
}
