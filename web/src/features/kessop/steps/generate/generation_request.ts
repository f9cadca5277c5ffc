// The generation request as the steps make it: each row of the step table adds its own part (and
// what it finds must be fixed first), in the table's order, from one context looked up here.
import type { GenerationRequest } from "@/backend/client";
import { api_style } from "@/lib/api_styles";
import { selection_names, type TableEntry, type WizardState } from "@/lib/wizard/wizard_state";
import type { ComposedRequest, RequestContext, WizardStep } from "../../wizard_flow";

export function compose_generation(
  steps: readonly WizardStep[],
  s: WizardState,
  available: TableEntry[],
): ComposedRequest {
  const ctx: RequestContext = {
    style: api_style(s.selectedApiType),
    tables: s.tableMode !== "query",
    names: selection_names(s.selectedTables, s.bundleName),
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
