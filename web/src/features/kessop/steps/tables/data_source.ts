// Pure rules of the data source step: reply normalising, filtering, query preview rows.
import { is_search_engine } from "@/lib/wizard/engine_catalog";
import { schema_of, table_label, type TableEntry, type WizardState } from "@/lib/wizard/wizard_state";

export interface ColumnInfo {
  name: string;
  type?: string;
  /** Whether a list may be sorted on it (its type has an order); unknown when absent. */
  orderable?: boolean;
  /** Whether a list may be filtered on it (its type compares for equality); unknown when absent. */
  comparable?: boolean;
}

/** A column item that is text is its name; an object gives name, else column_name, else its text form. */
export function normalise_column(item: unknown): ColumnInfo {
  if (typeof item === "string") return { name: item };
  if (item && typeof item === "object") {
    const o = item as Record<string, unknown>;
    const name = typeof o.name === "string" ? o.name : typeof o.column_name === "string" ? o.column_name : String(item);
    const t = o.type ?? o.data_type;
    const out: ColumnInfo = t === undefined || t === null ? { name } : { name, type: String(t) };
    if (typeof o.orderable === "boolean") out.orderable = o.orderable;
    if (typeof o.comparable === "boolean") out.comparable = o.comparable;
    return out;
  }
  return { name: String(item) };
}

/** A column the backend did not describe counts as allowing both: the generator has the last word. */
export const can_sort = (c: ColumnInfo | undefined) => c?.orderable !== false;
export const can_filter = (c: ColumnInfo | undefined) => c?.comparable !== false;

export function normalise_columns(items: unknown): ColumnInfo[] {
  return Array.isArray(items) ? items.map(normalise_column) : [];
}

export function normalise_tables(items: unknown): TableEntry[] {
  if (!Array.isArray(items)) return [];
  return items
    .filter((t): t is Record<string, unknown> => !!t && typeof t === "object")
    .map((t) => {
      const name = String(t.name ?? "");
      const schema = t.schema == null ? "" : String(t.schema);
      const cols = normalise_columns(t.columns);
      const columnTypes: Record<string, string> = {};
      for (const c of cols) if (c.type !== undefined) columnTypes[c.name] = c.type;
      return {
        name,
        schema,
        qualified: schema ? `${schema}.${name}` : name,
        columns: cols.map((c) => c.name),
        columnTypes,
        rowCount: typeof t.rowCount === "number" ? t.rowCount : null,
      };
    });
}

/** Whether a cached entry was made for the same schema selection, in any order. */
export function same_schemas(a: unknown, b: string[]): boolean {
  if (!Array.isArray(a)) return false;
  return [...a].map(String).sort().join(",") === [...b].sort().join(",");
}

export function filter_tables(tables: TableEntry[], search: string): TableEntry[] {
  const q = search.trim().toLowerCase();
  return q === "" ? tables : tables.filter((t) => t.name.toLowerCase().includes(q));
}

export const VIRTUAL_THRESHOLD = 500;
export const ROW_HEIGHT_PX = 64;
export const MAX_LIST_HEIGHT_PX = 640;

export const uses_virtual_list = (shown: number, selected: number) => shown > VIRTUAL_THRESHOLD && selected === 0;

export const table_noun = (engine: string | null) => (is_search_engine(engine) ? "indices" : "tables");

/**
 * The next column list of a table, or undefined for "all columns" (the entry is removed). An empty
 * list is kept: it is a choice of no column, which the step refuses rather than exposing all.
 */
export function toggle_column(
  current: string[] | undefined,
  loaded: string[],
  column: string,
  on: boolean,
): string[] | undefined {
  const base = current ?? loaded;
  const next = on ? (base.includes(column) ? base : [...base, column]) : base.filter((c) => c !== column);
  return next.length === loaded.length ? undefined : next;
}

export interface QueryPreview {
  columns: string[];
  rows: unknown[][];
}

/** Rows come as records keyed by column, or as positional lists beside `columns`. */
export function read_query_preview(reply: unknown): QueryPreview | undefined {
  if (!reply || typeof reply !== "object") return undefined;
  const r = reply as { columns?: unknown; rows?: unknown };
  if (!Array.isArray(r.columns)) return undefined;
  const columns = r.columns.map((c) => normalise_column(c).name);
  const rows = Array.isArray(r.rows)
    ? r.rows.map((row) => {
        if (Array.isArray(row)) return columns.map((_, i) => row[i]);
        if (row && typeof row === "object") return columns.map((c) => (row as Record<string, unknown>)[c]);
        return columns.map(() => undefined);
      })
    : [];
  return { columns, rows };
}

/** Empty, zero, false or missing values show as a dash. */
export function cell_text(v: unknown): string {
  if (v === undefined || v === null || v === "" || v === 0 || v === false) return "—";
  return typeof v === "object" ? JSON.stringify(v) : String(v);
}

/**
 * Selected tables whose column choice is empty. Such a choice blocks the table step: sent on, an
 * empty list would expose every column.
 */
export function tables_without_columns(s: WizardState): string[] {
  if (s.tableMode === "query") return [];
  return s.selectedTables.filter((t) => {
    const cols = s.selectedColumnsByTable[t];
    return Array.isArray(cols) && cols.length === 0;
  });
}

export const empty_columns_text = (tables: string[], selectedTables: string[]) =>
  `Choose at least one column for ${tables.map((q) => table_label(q, selectedTables)).join(", ")}, or "All" to expose every column.`;

/** Selected tables whose schema is not among `schemas`; a table named without a schema stays. */
export function tables_outside(selectedTables: string[], schemas: string[]): string[] {
  return selectedTables.filter((t) => {
    const schema = schema_of(t);
    return schema !== undefined && !schemas.includes(schema);
  });
}

/** The selection without `gone`, and their column choices with them. */
export function without_tables(
  s: Pick<WizardState, "selectedTables" | "selectedColumnsByTable">,
  gone: string[],
): Pick<WizardState, "selectedTables" | "selectedColumnsByTable"> {
  const columns = { ...s.selectedColumnsByTable };
  for (const t of gone) delete columns[t];
  return { selectedTables: s.selectedTables.filter((t) => !gone.includes(t)), selectedColumnsByTable: columns };
}

/** What the steps say after a schema was unticked with some of its tables selected. */
export function dropped_tables_text(tables: string[]): string {
  const one = tables.length === 1;
  const names = tables.join(", ");
  return one
    ? `${names} left the selection with its field mapping, masks and access rules: its schema is no longer selected.`
    : `${names} left the selection with their field mappings, masks and access rules: their schemas are no longer selected.`;
}
