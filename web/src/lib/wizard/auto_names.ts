// Automatic names: the bundle of several tables and the draft.
import { engine_catalog } from "./engine_catalog";
import { bare_name } from "./wizard_state";

const utf8 = new TextEncoder();

/**
 * "api_" and the first six hex digits of SHA-256 over the sorted names joined by ",", then "_" and
 * the API type once one is chosen: the tables alone gave every style's bundle (and its server and
 * history row) the same name.
 */
export async function auto_bundle_name(bareNames: string[], apiType?: string | null): Promise<string> {
  const joined = [...bareNames].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).join(",");
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", utf8.encode(joined)));
  const hex = Array.from(digest.slice(0, 3), (b) => b.toString(16).padStart(2, "0")).join("");
  return apiType ? `api_${hex}_${apiType}` : `api_${hex}`;
}

const SEP = " \u00b7 ";

export function auto_draft_name(
  engine: string | null,
  selectedTables: string[],
  apiType: string | null,
  tableMode: string,
  customQuery: string,
): string {
  if (!engine) return "Untitled draft";
  if (tableMode === "query" && customQuery.trim() !== "") return `${engine}${SEP}custom query`;
  if (selectedTables.length === 0) return engine;
  const names = selectedTables.slice(0, 2).map(bare_name).join(", ");
  const more = selectedTables.length - 2;
  if (more > 0) return `${engine}${SEP}${names} +${more}`;
  return `${engine}${SEP}${names}${apiType ? ` (${apiType.toUpperCase()})` : ""}`;
}

// The engines' ids and the names their automatic names began with before; ids are plain names.
const auto_name_heads = engine_catalog.flatMap((e) => [e.id, ...e.oldDraftNames]);
export const auto_name_pattern = new RegExp(`^(${auto_name_heads.join("|")})( \u00b7 .*)?$`, "s");

/** Whether automatic naming may rename a draft called `name`. */
export function is_auto_named(name: string | null | undefined): boolean {
  if (!name) return true;
  return name.startsWith("Untitled") || auto_name_pattern.test(name);
}
