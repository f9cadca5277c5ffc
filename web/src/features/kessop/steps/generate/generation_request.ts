// The generation request as the steps make it: each row of the step table adds its own part (and
// what it finds must be fixed first), in the table's order, from one context looked up here.
import type { GenerationRequest } from "@/backend/client";
import { api_style } from "@/lib/api_styles";
import { shared_bare_names, type TableEntry, type WizardState } from "@/lib/wizard/wizard_state";
import type { ComposedRequest, RequestContext, WizardStep } from "../../wizard_flow";

export function compose_generation(
  steps: readonly WizardStep[],
  s: WizardState,
  available: TableEntry[],
): ComposedRequest {
  const tables = s.tableMode !== "query";
  const ctx: RequestContext = {
    style: api_style(s.selectedApiType),
    tables,
    shared: tables ? shared_bare_names(s.selectedTables) : [],
    available,
  };
  const request: GenerationRequest = { api_type: "" };
  const problems: string[] = [];
  for (const row of steps) {
    const part = row.request_part?.(s, ctx);
    Object.assign(request, part?.request);
    problems.push(...(part?.problems ?? []));
  }
  return { request, problems };
}

/** Column names of a one-row preview: items are names or objects with a name. */
export function preview_column_names(reply: unknown): string[] {
  const columns = (reply as { columns?: unknown } | null)?.columns;
  if (!Array.isArray(columns)) return [];
  return columns
    .map((c) => (typeof c === "string" ? c : (c as { name?: unknown } | null)?.name))
    .filter((n): n is string => typeof n === "string");
}

export const NO_PREVIEW_COLUMNS =
  "Preview returned no columns. Run the query in a SQL client first to make sure it's valid.";
