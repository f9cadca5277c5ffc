// Where the tables are when the ticked schemas hold none: the open connection's other schemas
// that hold tables or views, by name.
import { useEffect, useState } from "react";
import { backend } from "@/backend/client";

/** Schemas other than `ticked` whose table count is above zero, from a db.schemas reply. */
export function schemas_with_tables(reply: unknown, ticked: string[]): string[] {
  const counts = (reply as { table_counts?: unknown } | null)?.table_counts;
  if (!counts || typeof counts !== "object") return [];
  return Object.entries(counts as Record<string, unknown>)
    .filter(([schema, n]) => typeof n === "number" && n > 0 && !ticked.includes(schema))
    .map(([schema]) => schema)
    .sort();
}

/** Asks once each time the list turns empty for a schema choice; failures show nothing. */
export function useSchemasWithTables(empty: boolean, ticked: string[]): string[] {
  const [found, setFound] = useState<string[]>([]);
  const key = ticked.join("\u001f");
  useEffect(() => {
    if (!empty) return;
    let live = true;
    setFound([]);
    const choice = key === "" ? [] : key.split("\u001f");
    backend.db.schemas().then(
      (reply) => live && setFound(schemas_with_tables(reply, choice)),
      () => live && setFound([]),
    );
    return () => {
      live = false;
    };
  }, [empty, key]);
  return empty ? found : [];
}
