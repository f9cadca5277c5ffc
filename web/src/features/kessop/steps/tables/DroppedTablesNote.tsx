import { Info } from "lucide-react";
import { dropped_tables_text } from "./data_source";

/** Says which tables an unticked schema took out of the selection. */
export function DroppedTablesNote({ tables }: { tables: string[] }) {
  if (tables.length === 0) return null;
  return (
    <p
      className="flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-800"
      role="status"
      data-testid="dropped-tables"
    >
      <Info className="mt-0.5 h-4 w-4 shrink-0" />
      <span>{dropped_tables_text(tables)}</span>
    </p>
  );
}
