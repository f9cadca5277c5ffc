import { is_api_type } from "@/lib/api_styles";
import { style_panels } from "./style_panels";

export interface DocsRecord {
  generationId?: string;
  localPath: string | null;
  tableSelections: string;
  generatorType?: string;
}

/** The documentation panel of a history record's API type. */
export function GenerationDocs({ record }: { record: DocsRecord }) {
  const panels = is_api_type(record.generatorType) ? style_panels[record.generatorType] : undefined;
  if (!panels) return <p className="text-sm text-muted-foreground">No docs available for this API type.</p>;
  return panels.history({
    generationId: record.generationId,
    localPath: record.localPath ?? undefined,
    tableSelections: record.tableSelections,
    loading: <p className="text-sm text-muted-foreground">Loading…</p>,
  });
}
