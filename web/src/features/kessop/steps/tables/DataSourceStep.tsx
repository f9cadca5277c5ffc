import { Database, Loader2, Play, RefreshCw, Search } from "lucide-react";
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { List, type RowComponentProps } from "react-window";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import type { TableEntry, TableMode } from "@/lib/wizard/wizard_state";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/ui/Card";
import { Checkbox } from "@/ui/Checkbox";
import { cn } from "@/ui/cn";
import { Input } from "@/ui/Input";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/ui/Tabs";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "@/ui/Tooltip";
import {
  MAX_LIST_HEIGHT_PX,
  ROW_HEIGHT_PX,
  cell_text,
  filter_tables,
  normalise_columns,
  read_query_preview,
  table_noun,
  toggle_column,
  uses_virtual_list,
  type ColumnInfo,
  type QueryPreview,
} from "./data_source";
import { count_key, useTableCounts, type CountEntry } from "./useTableCounts";

export interface DataSourceStepProps {
  engine: string | null;
  tableMode: TableMode;
  selectedTables: string[];
  customQuery: string;
  availableTables: TableEntry[];
  tablesLoading: boolean;
  selectedSchemas: string[];
  selectedColumnsByTable: Record<string, string[]>;
  onTableModeChange: (mode: TableMode) => void;
  onToggleTable: (qualified: string) => void;
  onCustomQueryChange: (query: string) => void;
  onColumnsChange: (qualified: string, columns: string[] | undefined) => void;
  onColumnsLoaded: (qualified: string, columns: string[], types: Record<string, string>) => void;
  /** Selected tables that cannot go together, each with the reason it shows (may be empty). */
  conflicts?: Record<string, string>;
  /** While the chosen schemas hold no table: the other schemas that hold some. */
  schemasWithTables?: string[];
  /** Ticks one more schema. */
  onAddSchema?: (schema: string) => void;
}

type ColumnLoad =
  | { state: "idle" }
  | { state: "loading" }
  | { state: "loaded"; columns: ColumnInfo[] }
  | { state: "error"; message: string };

const error_message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function DataSourceStep(p: DataSourceStepProps) {
  const noun = table_noun(p.engine);
  const search_engine = noun === "indices";
  const total = p.availableTables.length;
  let description: string;
  if (p.tablesLoading) description = `Querying database for ${noun}…`;
  else if (p.selectedSchemas.length === 0) description = `Select one or more schemas to load ${noun}`;
  else if (p.selectedSchemas.length === 1)
    description = `${total} ${noun} discovered in schema "${p.selectedSchemas[0]}"`;
  else description = `${total} ${noun} discovered in ${p.selectedSchemas.length} schemas`;

  return (
    <Card>
      <CardHeader>
        <CardTitle>Select Data Source</CardTitle>
        <CardDescription data-testid="data-source-description">{description}</CardDescription>
      </CardHeader>
      <CardContent>
        {p.tablesLoading ? (
          <div className="flex items-center gap-2 py-10 text-sm text-muted-foreground">
            <Loader2 className="h-4 w-4 animate-spin" /> Querying database schema...
          </div>
        ) : (
          <Tabs value={p.tableMode} onValueChange={(v) => p.onTableModeChange(v as TableMode)}>
            <TabsList>
              <TabsTrigger value="tables">Select {search_engine ? "Indices" : "Tables"}</TabsTrigger>
              <TabsTrigger value="query">Custom Query</TabsTrigger>
            </TabsList>
            <TabsContent value="tables">
              <TablesTab {...p} noun={noun} />
            </TabsContent>
            <TabsContent value="query">
              <QueryTab query={p.customQuery} onChange={p.onCustomQueryChange} searchEngine={search_engine} />
            </TabsContent>
          </Tabs>
        )}
      </CardContent>
    </Card>
  );
}

function TablesTab(p: DataSourceStepProps & { noun: string }) {
  const [search, setSearch] = useState("");
  const counts = useTableCounts();
  const loads = useColumnLoads(p);
  const shown = filter_tables(p.availableTables, search);
  const multiSchema = p.selectedSchemas.length > 1;
  const virtual = uses_virtual_list(shown.length, p.selectedTables.length);

  const row = (t: TableEntry, style?: CSSProperties) => (
    <TableCard
      key={t.qualified}
      table={t}
      style={style}
      selected={p.selectedTables.includes(t.qualified)}
      conflict={p.conflicts?.[t.qualified]}
      showSchema={multiSchema}
      counts={counts.getMetadata(count_key(t.schema, t.name))}
      register={(el) => counts.register(count_key(t.schema, t.name), el)}
      onRefresh={() => counts.refresh(count_key(t.schema, t.name))}
      onToggle={() => p.onToggleTable(t.qualified)}
      panel={
        virtual || !p.selectedTables.includes(t.qualified) ? null : (
          <ColumnsPanel
            load={loads.get(t.qualified)}
            chosen={p.selectedColumnsByTable[t.qualified]}
            onChange={(cols) => p.onColumnsChange(t.qualified, cols)}
            onRetry={() => loads.retry(t.qualified)}
          />
        )
      }
    />
  );

  return (
    <TooltipProvider>
      <div className="space-y-3">
        <div className="relative">
          <Search className="absolute left-3 top-3 h-4 w-4 text-muted-foreground" />
          <Input
            className="pl-9"
            placeholder={`Search ${p.noun}…`}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </div>
        {p.availableTables.length === 0 && (p.schemasWithTables ?? []).length > 0 ? (
          <EmptySchemasHint
            noun={p.noun}
            ticked={p.selectedSchemas}
            elsewhere={p.schemasWithTables ?? []}
            onAdd={(schema) => p.onAddSchema?.(schema)}
          />
        ) : null}
        {virtual ? (
          <List
            data-testid="virtual-table-list"
            style={{ height: Math.min(MAX_LIST_HEIGHT_PX, ROW_HEIGHT_PX * shown.length), width: "100%" }}
            rowCount={shown.length}
            rowHeight={ROW_HEIGHT_PX}
            overscanCount={4}
            rowComponent={VirtualRow}
            rowProps={{ shown, render: row }}
          />
        ) : (
          // Two columns only where the step itself is wide enough for two cards, whatever the window.
          <div
            className="grid grid-cols-[repeat(auto-fit,minmax(min(100%,max(22rem,calc(50%_-_0.375rem))),1fr))] gap-3"
            data-testid="table-grid"
          >
            {shown.map((t) => row(t))}
          </div>
        )}
        {p.selectedTables.length > 0 ? (
          <p className="text-sm text-muted-foreground" data-testid="selected-count">
            {p.selectedTables.length} {p.noun} selected
          </p>
        ) : null}
      </div>
    </TooltipProvider>
  );
}

/** Says where the tables are; each schema named is a click that ticks it. */
function EmptySchemasHint(p: { noun: string; ticked: string[]; elsewhere: string[]; onAdd: (schema: string) => void }) {
  const Noun = p.noun.charAt(0).toUpperCase() + p.noun.slice(1);
  return (
    <p className="text-sm" data-testid="empty-schemas-hint">
      0 {p.noun} in {p.ticked.join(", ")}. {Noun} are in:{" "}
      {p.elsewhere.map((schema, i) => (
        <span key={schema}>
          <button
            type="button"
            className="font-medium text-primary underline underline-offset-2"
            onClick={() => p.onAdd(schema)}
          >
            {schema}
          </button>
          {i < p.elsewhere.length - 1 ? ", " : "."}
        </span>
      ))}
    </p>
  );
}

function VirtualRow({
  index,
  style,
  shown,
  render,
}: RowComponentProps<{ shown: TableEntry[]; render: (t: TableEntry, style?: CSSProperties) => React.ReactNode }>) {
  const t = shown[index];
  return t ? <>{render(t, { ...style, paddingBottom: 8 })}</> : null;
}

function count_text(v: CountEntry["rowCount"] | undefined, unit: string): string | undefined {
  if (typeof v === "number") return `${unit === "rows" ? v.toLocaleString() : v} ${unit}`;
  return undefined;
}

/** The row badge's text and, for an estimate or an unreadable table, what it means. */
function row_badge(counts: CountEntry | undefined): { text: string; title?: string } {
  const text = count_text(counts?.rowCount, "rows");
  if (text === undefined)
    return { text: "—", title: counts?.unreadable ? `Rows not counted: ${counts.unreadable}` : undefined };
  if (counts?.estimated) return { text: `~${text}`, title: "Estimated by the database; refresh to count exactly" };
  return { text };
}

function TableCard(props: {
  table: TableEntry;
  style?: CSSProperties;
  selected: boolean;
  /** Set when the table cannot be served with another selected one; the text says why. */
  conflict?: string | undefined;
  showSchema: boolean;
  counts: CountEntry | undefined;
  register: (el: Element | null) => void;
  onRefresh: () => void;
  onToggle: () => void;
  panel: React.ReactNode;
}) {
  const { table: t, counts } = props;
  const cols = count_text(counts?.columnCount, "cols");
  const rows = row_badge(counts);
  return (
    <div style={props.style} data-table={t.qualified}>
      <div
        ref={props.register}
        className={cn(
          "h-full rounded-lg border p-3",
          props.selected && "border-primary bg-primary/5",
          props.conflict !== undefined && "border-destructive",
        )}
      >
        <div className="flex items-center gap-2">
          <Checkbox checked={props.selected} onCheckedChange={props.onToggle} aria-label={t.qualified} />
          <Database className="h-4 w-4 shrink-0 text-muted-foreground" />
          {props.showSchema ? (
            <Badge variant="outline" className="px-1.5 text-[10px] font-normal">
              {t.schema}
            </Badge>
          ) : null}
          <span className="min-w-0 flex-1 truncate text-sm font-medium" title={t.name}>
            {t.name}
          </span>
          <Badge variant="secondary" className="font-normal" data-testid="row-count" title={rows.title}>
            {rows.text}
          </Badge>
          {cols ? (
            <Badge variant="secondary" className="font-normal" data-testid="column-count">
              {cols}
            </Badge>
          ) : null}
          <Tooltip>
            <TooltipTrigger asChild>
              <button
                type="button"
                aria-label="Refresh counts"
                className="rounded p-1 hover:bg-muted"
                onClick={props.onRefresh}
              >
                <RefreshCw className="h-3.5 w-3.5" />
              </button>
            </TooltipTrigger>
            <TooltipContent>Refresh counts</TooltipContent>
          </Tooltip>
        </div>
        {props.conflict ? (
          <p role="alert" className="mt-2 text-sm text-destructive" data-testid="shared-name">
            {props.conflict}
          </p>
        ) : null}
        {props.panel}
      </div>
    </div>
  );
}

function ColumnsPanel(props: {
  load: ColumnLoad | undefined;
  chosen: string[] | undefined;
  onChange: (cols: string[] | undefined) => void;
  onRetry: () => void;
}) {
  const { load, chosen } = props;
  const loaded = load?.state === "loaded" ? load.columns : [];
  const names = loaded.map((c) => c.name);
  return (
    <div className="mt-3 space-y-2 border-t pt-2" data-testid="columns-panel">
      <div className="flex items-center gap-2 text-xs">
        <span className="font-medium">Columns to expose</span>
        {load?.state === "loaded" ? (
          <>
            <span className="text-muted-foreground" data-testid="columns-selected">
              {chosen ? chosen.length : names.length} / {names.length} selected
            </span>
            <span className="ml-auto flex gap-1">
              <Button size="sm" variant="ghost" className="h-6 px-2 text-xs" onClick={() => props.onChange(undefined)}>
                All
              </Button>
              <Button size="sm" variant="ghost" className="h-6 px-2 text-xs" onClick={() => props.onChange([])}>
                None
              </Button>
            </span>
          </>
        ) : null}
      </div>
      {chosen && chosen.length === 0 ? (
        <p className="text-xs text-amber-700">
          Choose at least one column: with none chosen the API would expose every column.
        </p>
      ) : null}
      {load?.state === "error" ? (
        <p className="text-xs text-destructive">
          Failed to load columns: {load.message}{" "}
          <button type="button" className="underline" onClick={props.onRetry}>
            retry
          </button>
        </p>
      ) : load?.state === "loaded" ? (
        <div className="flex flex-wrap gap-1.5">
          {loaded.map((c) => {
            const on = !chosen || chosen.includes(c.name);
            return (
              <label
                key={c.name}
                className={cn(
                  "flex max-w-full items-center gap-1.5 rounded border px-2 py-1 text-xs",
                  on && "bg-muted/60",
                )}
              >
                <Checkbox
                  checked={on}
                  aria-label={c.name}
                  onCheckedChange={(v) => props.onChange(toggle_column(chosen, names, c.name, v === true))}
                />
                <span className="truncate font-mono">{c.name}</span>
                {c.type ? <span className="text-muted-foreground">{c.type}</span> : null}
              </label>
            );
          })}
        </div>
      ) : (
        <p className="flex items-center gap-1 text-xs text-muted-foreground">
          <Loader2 className="h-3 w-3 animate-spin" /> Loading columns…
        </p>
      )}
    </div>
  );
}

/** Loads the columns of every selected table once per visit of the step. */
function useColumnLoads(p: DataSourceStepProps) {
  const [loads, setLoads] = useState<Record<string, ColumnLoad>>({});
  const loadsRef = useRef(loads);
  loadsRef.current = loads;
  const { selectedTables, availableTables, onColumnsLoaded } = p;
  const onLoadedRef = useRef(onColumnsLoaded);
  onLoadedRef.current = onColumnsLoaded;

  const load = (t: TableEntry) => {
    setLoads((m) => ({ ...m, [t.qualified]: { state: "loading" } }));
    backend.db.columns(t.name, t.schema || null).then(
      (reply) => {
        const columns = normalise_columns((reply as { columns?: unknown } | null)?.columns);
        setLoads((m) => (t.qualified in m ? { ...m, [t.qualified]: { state: "loaded", columns } } : m));
        const types: Record<string, string> = {};
        for (const c of columns) if (c.type !== undefined) types[c.name] = c.type;
        onLoadedRef.current(
          t.qualified,
          columns.map((c) => c.name),
          types,
        );
      },
      (e: unknown) =>
        setLoads((m) =>
          t.qualified in m ? { ...m, [t.qualified]: { state: "error", message: error_message(e) } } : m,
        ),
    );
  };
  const loadRef = useRef(load);
  loadRef.current = load;

  useEffect(() => {
    const current = loadsRef.current;
    const kept: Record<string, ColumnLoad> = {};
    for (const q of selectedTables) if (current[q]) kept[q] = current[q]!;
    if (Object.keys(kept).length !== Object.keys(current).length) setLoads(kept);
    for (const q of selectedTables) {
      const s = kept[q];
      if (s && s.state !== "idle") continue;
      const t = availableTables.find((a) => a.qualified === q);
      if (t) loadRef.current(t);
    }
  }, [selectedTables, availableTables]);

  return {
    get: (q: string) => loads[q],
    retry: (q: string) => {
      const t = availableTables.find((a) => a.qualified === q);
      if (t) load(t);
    },
  };
}

function QueryTab({
  query,
  onChange,
  searchEngine,
}: {
  query: string;
  onChange: (q: string) => void;
  searchEngine: boolean;
}) {
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<QueryPreview | null>(null);
  const run = async () => {
    if (query.trim() === "") return;
    setRunning(true);
    try {
      const preview = read_query_preview(await backend.db.previewQuery(query));
      if (preview) setResult(preview);
      toast.success("Query executed — showing sample results");
    } catch (e) {
      show_error_toast(e, "Query failed");
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="space-y-3">
      <textarea
        className="min-h-[120px] w-full rounded-md border bg-background p-3 font-mono text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        placeholder={searchEngine ? '{"query": {"match_all": {}}}' : "SELECT * FROM users WHERE active = true"}
        value={query}
        onChange={(e) => onChange(e.target.value)}
        aria-label="Custom query"
      />
      <Button size="sm" disabled={query.trim() === "" || running} onClick={() => void run()}>
        {running ? (
          <>
            <Loader2 className="h-4 w-4 animate-spin" /> Running...
          </>
        ) : (
          <>
            <Play className="h-4 w-4" /> Run Preview
          </>
        )}
      </Button>
      {result ? (
        <div className="space-y-2" data-testid="query-results">
          <div className="flex items-center gap-2">
            <span className="text-sm font-medium">Query Results</span>
            <Badge variant="secondary">
              {result.columns.length} columns · {result.rows.length} sample rows
            </Badge>
          </div>
          <div className="max-h-[300px] overflow-auto rounded-md border">
            <table className="w-full text-sm">
              <thead className="sticky top-0 bg-muted">
                <tr>
                  {result.columns.map((c) => (
                    <th key={c} className="px-3 py-1.5 text-left font-mono text-xs font-medium">
                      {c}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {result.rows.map((r, i) => (
                  <tr key={i} className="border-t">
                    {r.map((v, j) => (
                      <td key={j} className="px-3 py-1.5">
                        {cell_text(v)}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <p className="text-xs text-muted-foreground">
            These columns will be used as parameters for your generated API.
          </p>
        </div>
      ) : null}
    </div>
  );
}
