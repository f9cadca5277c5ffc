import {
  DndContext,
  DragOverlay,
  PointerSensor,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragStartEvent,
} from "@dnd-kit/core";
import { GripVertical, Pencil, Search, X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { backend } from "@/backend/client";
import {
  bare_name,
  table_label,
  type TableEntry,
  type TableFieldMapping,
  type TableMode,
} from "@/lib/wizard/wizard_state";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/ui/Card";
import { Checkbox } from "@/ui/Checkbox";
import { cn } from "@/ui/cn";
import { Input } from "@/ui/Input";
import { Label } from "@/ui/Label";
import { can_filter, can_sort, normalise_columns, type ColumnInfo } from "../tables/data_source";
import {
  add_all,
  full_mapping,
  refused_drop_text,
  route_segment,
  zone_refusal,
  type FieldMappingByTable,
  type ZoneKind,
} from "./field_mapping";

export interface FieldMappingStepProps {
  selectedTables: string[];
  availableTables: TableEntry[];
  selectedColumnsByTable: Record<string, string[]>;
  tableMode: TableMode;
  fieldMappingByTable: FieldMappingByTable;
  setFieldMappingByTable: (next: FieldMappingByTable) => void;
}

const TYPES = ["string", "integer", "number", "boolean", "object"] as const;
const without = (list: string[], c: string) => list.filter((x) => x !== c);
const append = (list: string[], c: string) => (list.includes(c) ? list : [...list, c]);

export function FieldMappingStep(p: FieldMappingStepProps) {
  if (p.tableMode === "query") {
    return (
      <Card>
        <CardHeader>
          <CardTitle>Field Mapping</CardTitle>
          <CardDescription>
            Field mapping applies to table selection. Skip this step for custom SQL — the API returns query results with
            pagination only.
          </CardDescription>
        </CardHeader>
      </Card>
    );
  }
  if (p.selectedTables.length === 0) {
    return (
      <Card>
        <CardContent className="p-6 text-sm text-muted-foreground">Select one or more tables first.</CardContent>
      </Card>
    );
  }
  return <Mapping {...p} />;
}

/** Loads every selected table's columns in turn; a newer run drops an older one. */
function useMappingColumns(p: FieldMappingStepProps) {
  const [loaded, setLoaded] = useState<Record<string, ColumnInfo[]>>({});
  const [loading, setLoading] = useState(false);
  const run = useRef(0);
  const { selectedTables, availableTables, selectedColumnsByTable, tableMode } = p;
  useEffect(() => {
    if (tableMode !== "tables" || selectedTables.length === 0) return;
    const mine = ++run.current;
    setLoading(true);
    void (async () => {
      const out: Record<string, ColumnInfo[]> = {};
      for (const q of selectedTables) {
        const t = availableTables.find((a) => a.qualified === q);
        if (!t) continue;
        try {
          const reply = await backend.db.columns(t.name, t.schema || null);
          out[q] = normalise_columns((reply as { columns?: unknown } | null)?.columns);
        } catch {
          const picked = selectedColumnsByTable[q];
          out[q] = (picked && picked.length > 0 ? picked : t.columns).map((name) => ({ name }));
        }
        if (mine !== run.current) return;
      }
      if (mine !== run.current) return;
      setLoaded(out);
      setLoading(false);
    })();
  }, [selectedTables, availableTables, selectedColumnsByTable, tableMode]);
  return { loaded, loading };
}

function Mapping(p: FieldMappingStepProps) {
  const [active, setActive] = useState<string | null>(p.selectedTables[0] ?? null);
  const [search, setSearch] = useState("");
  const [dragging, setDragging] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  // What a zone last said of columns it would not take, for the table it was said of.
  const [notes, setNotes] = useState<{ table: string | null; text: Partial<Record<ZoneKind, string>> }>({
    table: null,
    text: {},
  });
  const { loaded, loading } = useMappingColumns(p);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 6 } }));

  const current = active && p.selectedTables.includes(active) ? active : (p.selectedTables[0] ?? null);
  useEffect(() => {
    if (current !== active) setActive(current);
  }, [current, active]);

  const record = full_mapping(current ? p.fieldMappingByTable[current] : undefined);
  const edit = (change: (m: TableFieldMapping) => Partial<TableFieldMapping>) => {
    if (!current) return;
    const base = full_mapping(p.fieldMappingByTable[current]);
    p.setFieldMappingByTable({ ...p.fieldMappingByTable, [current]: { ...base, ...change(base) } });
  };

  const entry = p.availableTables.find((t) => t.qualified === current);
  let shown: ColumnInfo[] = (current && loaded[current]) || (entry?.columns ?? []).map((name) => ({ name }));
  const picked = current ? p.selectedColumnsByTable[current] : undefined;
  if (picked && picked.length > 0) shown = shown.filter((c) => picked.includes(c.name));
  const infoOf = (c: string) => shown.find((s) => s.name === c);
  const typeOf = (c: string) => infoOf(c)?.type;
  const publicName = (c: string) => record.renames[c] ?? c;
  const q = search.trim().toLowerCase();
  const searched =
    q === ""
      ? shown
      : shown.filter((c) => c.name.toLowerCase().includes(q) || publicName(c.name).toLowerCase().includes(q));

  const noteOf = (zone: ZoneKind) => (notes.table === current ? notes.text[zone] : undefined);
  const say = (zone: ZoneKind, text: string | null) =>
    setNotes((n) => {
      const base = n.table === current ? n.text : {};
      const next = { ...base };
      if (text === null) delete next[zone];
      else next[zone] = text;
      return { table: current, text: next };
    });
  // Only columns whose type compares (filters) or orders (sorts): the database refuses the rest,
  // and the zone says so where the column was dropped.
  const addTo = (zone: ZoneKind, c: string) => {
    const info = infoOf(c) ?? { name: c };
    if (zone_refusal(zone, info) !== null) {
      say(zone, refused_drop_text(zone, info));
      return;
    }
    say(zone, null);
    edit((m) =>
      zone === "filterable" ? { filterable: append(m.filterable, c) } : { sortable: append(m.sortable, c) },
    );
  };
  const addFilter = (c: string) => addTo("filterable", c);
  const addSort = (c: string) => addTo("sortable", c);
  const addAll = (zone: ZoneKind) => {
    const { names, note } = add_all(zone, shown);
    say(zone, note);
    edit(() => (zone === "filterable" ? { filterable: names } : { sortable: names }));
  };
  const onDragStart = (e: DragStartEvent) =>
    setDragging(String((e.active.data.current as { column?: string })?.column ?? ""));
  const onDragEnd = (e: DragEndEvent) => {
    const column = (e.active.data.current as { column?: string } | undefined)?.column;
    setDragging(null);
    if (!column) return;
    if (e.over?.id === "zone-filterable") addFilter(column);
    else if (e.over?.id === "zone-sortable") addSort(column);
  };

  const tableBare = current ? bare_name(current) : "";
  const refusal = (zone: ZoneKind, c: string) => {
    const why = zone_refusal(zone, infoOf(c));
    return why === null ? undefined : `${why}: remove it`;
  };

  return (
    <div className="space-y-4">
      <div className="space-y-2">
        <h2 className="text-lg font-semibold">Field Mapping</h2>
        <p className="text-sm text-muted-foreground">
          Optional — rename the API endpoint, drag columns into <b>Filterable</b> or <b>Sortable</b>, and override names
          or data types. You can skip this step entirely.
        </p>
        <div className="flex flex-wrap gap-2">
          {p.selectedTables.map((t) => (
            <button
              key={t}
              type="button"
              data-testid="mapping-table"
              onClick={() => setActive(t)}
              className={cn(
                "rounded-full border px-3 py-1 text-sm",
                t === current ? "border-primary bg-primary text-primary-foreground" : "hover:bg-muted",
              )}
            >
              {table_label(t, p.selectedTables)}
            </button>
          ))}
        </div>
      </div>

      <Card>
        <CardContent className="space-y-2 p-4">
          <Label htmlFor="mapping-endpoint">API endpoint</Label>
          <div className="flex items-center gap-1">
            <span className="font-mono text-sm text-muted-foreground">/api/</span>
            <Input
              id="mapping-endpoint"
              className="max-w-sm font-mono"
              placeholder={route_segment(tableBare)}
              value={record.endpointName}
              onChange={(e) => edit(() => ({ endpointName: e.target.value }))}
            />
          </div>
          <p className="text-xs text-muted-foreground">
            Defaults to the table name. Change it to rename the generated route (filters/sort still apply).
          </p>
        </CardContent>
      </Card>

      <DndContext
        sensors={sensors}
        onDragStart={onDragStart}
        onDragEnd={onDragEnd}
        onDragCancel={() => setDragging(null)}
      >
        <div className="grid gap-4 lg:grid-cols-3">
          <Card>
            <CardHeader className="p-4 pb-2">
              <CardTitle className="text-base">All columns</CardTitle>
              <CardDescription>Drag a column to a zone, or use the quick buttons.</CardDescription>
            </CardHeader>
            <CardContent className="space-y-2 p-4 pt-0">
              <div className="relative">
                <Search className="absolute left-2.5 top-2.5 h-4 w-4 text-muted-foreground" />
                <Input
                  className="h-9 pl-8"
                  placeholder="Search columns..."
                  value={search}
                  onChange={(e) => setSearch(e.target.value)}
                />
              </div>
              {loading && shown.length === 0 ? <p className="text-sm text-muted-foreground">Loading columns…</p> : null}
              {!(loading && shown.length === 0) && searched.length === 0 ? (
                <p className="text-sm text-muted-foreground">No columns.</p>
              ) : null}
              <div className="space-y-2" data-testid="mapping-columns">
                {searched.map((c) => (
                  <ColumnChip
                    key={c.name}
                    column={c}
                    publicName={publicName(c.name)}
                    dragging={dragging === c.name}
                    onFilter={can_filter(c) ? () => addFilter(c.name) : undefined}
                    onSort={can_sort(c) ? () => addSort(c.name) : undefined}
                  />
                ))}
              </div>
            </CardContent>
          </Card>

          <Zone
            id="zone-filterable"
            title="Filterable columns"
            count={record.filterable.length}
            hint="Exposed as query filters, e.g. ?status=active"
            note={noteOf("filterable")}
            onAddAll={() => addAll("filterable")}
            onClear={() => {
              say("filterable", null);
              edit(() => ({ filterable: [], mandatoryFilters: [] }));
            }}
          >
            {record.filterable.map((c) => (
              <ZoneChip
                key={c}
                column={c}
                label={publicName(c)}
                type={typeOf(c) ?? ""}
                refused={refusal("filterable", c)}
                onRemove={() =>
                  edit((m) => ({
                    filterable: without(m.filterable, c),
                    mandatoryFilters: without(m.mandatoryFilters, c),
                  }))
                }
              >
                <label className="flex items-center gap-1 text-xs">
                  <Checkbox
                    checked={record.mandatoryFilters.includes(c)}
                    onCheckedChange={(v) =>
                      edit((m) => ({
                        mandatoryFilters: v === true ? append(m.mandatoryFilters, c) : without(m.mandatoryFilters, c),
                      }))
                    }
                  />
                  Mandatory
                </label>
              </ZoneChip>
            ))}
          </Zone>

          <Zone
            id="zone-sortable"
            title="Sortable columns"
            count={record.sortable.length}
            hint="Allowed in ?sort=column&order=asc|desc"
            note={noteOf("sortable")}
            onAddAll={() => addAll("sortable")}
            onClear={() => {
              say("sortable", null);
              edit(() => ({ sortable: [], defaultSort: null }));
            }}
          >
            {record.sortable.map((c) => {
              const isDefault = record.defaultSort?.column === c;
              return (
                <ZoneChip
                  key={c}
                  column={c}
                  label={publicName(c)}
                  type={typeOf(c) ?? ""}
                  refused={refusal("sortable", c)}
                  onRemove={() =>
                    edit((m) => ({
                      sortable: without(m.sortable, c),
                      defaultSort: m.defaultSort?.column === c ? null : m.defaultSort,
                    }))
                  }
                >
                  <label className="flex items-center gap-1 text-xs">
                    <Checkbox
                      checked={isDefault}
                      onCheckedChange={(v) =>
                        edit((m) => ({
                          defaultSort:
                            v === true
                              ? { column: c, order: m.defaultSort?.order ?? "asc" }
                              : isDefault
                                ? null
                                : m.defaultSort,
                        }))
                      }
                    />
                    Default sort
                  </label>
                  {isDefault ? (
                    <select
                      aria-label={`Sort order of ${c}`}
                      className="h-7 rounded border bg-background px-1 text-xs"
                      value={record.defaultSort?.order ?? "asc"}
                      onChange={(e) =>
                        edit(() => ({ defaultSort: { column: c, order: e.target.value as "asc" | "desc" } }))
                      }
                    >
                      <option value="asc">asc</option>
                      <option value="desc">desc</option>
                    </select>
                  ) : null}
                </ZoneChip>
              );
            })}
          </Zone>
        </div>
        {/* Dropping adds the column to a zone; flying back to the list would say the opposite. */}
        <DragOverlay dropAnimation={null}>
          {dragging ? (
            <div className="rounded-md border bg-card px-3 py-1.5 text-sm shadow-lg">{publicName(dragging)}</div>
          ) : null}
        </DragOverlay>
      </DndContext>

      <Card>
        <CardHeader className="flex-row items-start justify-between space-y-0 p-4">
          <div className="space-y-1">
            <CardTitle className="text-base">Renames &amp; type overrides</CardTitle>
            <CardDescription>
              Change the public field name or the exposed data type. Renames and type overrides apply to the REST bundle
              only: GraphQL, gRPC and SOAP bundles keep the database names and types.
            </CardDescription>
          </div>
          <Button size="sm" variant="outline" onClick={() => edit(() => ({ renames: {}, typeOverrides: {} }))}>
            Reset all
          </Button>
        </CardHeader>
        <CardContent className="space-y-1.5 p-4 pt-0" data-testid="renames">
          {shown.map((c) => (
            <RenameRow
              key={c.name}
              column={c.name}
              rename={record.renames[c.name]}
              override={record.typeOverrides[c.name]}
              open={editing === c.name}
              onOpen={() => setEditing(c.name)}
              onClose={() => setEditing((e) => (e === c.name ? null : e))}
              onRename={(text) =>
                edit((m) => {
                  const renames = { ...m.renames };
                  const t = text.trim();
                  if (t === "" || t === c.name) delete renames[c.name];
                  else renames[c.name] = t;
                  return { renames };
                })
              }
              onType={(t) =>
                edit((m) => {
                  const typeOverrides = { ...m.typeOverrides };
                  if (t === "default") delete typeOverrides[c.name];
                  else typeOverrides[c.name] = t;
                  return { typeOverrides };
                })
              }
              onClear={() => {
                edit((m) => {
                  const renames = { ...m.renames };
                  const typeOverrides = { ...m.typeOverrides };
                  delete renames[c.name];
                  delete typeOverrides[c.name];
                  return { renames, typeOverrides };
                });
                setEditing(null);
              }}
            />
          ))}
        </CardContent>
      </Card>
    </div>
  );
}

function ColumnChip(props: {
  column: ColumnInfo;
  publicName: string;
  dragging: boolean;
  /** Absent where the column's type allows no filter. */
  onFilter: (() => void) | undefined;
  /** Absent where the column's type allows no sort. */
  onSort: (() => void) | undefined;
}) {
  const { column: c } = props;
  const { attributes, listeners, setNodeRef } = useDraggable({ id: `col:${c.name}`, data: { column: c.name } });
  return (
    <div className={cn("rounded-md border p-2", props.dragging && "opacity-40")} data-column={c.name}>
      <div ref={setNodeRef} {...attributes} {...listeners} className="flex cursor-grab items-center gap-2 text-sm">
        <GripVertical className="h-4 w-4 shrink-0 text-muted-foreground" />
        <span className="min-w-0 flex-1 truncate">
          {props.publicName}
          {props.publicName !== c.name ? <span className="text-muted-foreground"> ({c.name})</span> : null}
        </span>
        <span className="text-xs text-muted-foreground">{c.type ?? "unknown"}</span>
      </div>
      <div className="mt-1 flex gap-1">
        {props.onFilter ? (
          <Button size="sm" variant="ghost" className="h-6 px-2 text-xs" onClick={props.onFilter}>
            + Filter
          </Button>
        ) : null}
        {props.onSort ? (
          <Button size="sm" variant="ghost" className="h-6 px-2 text-xs" onClick={props.onSort}>
            + Sort
          </Button>
        ) : null}
        {!props.onFilter && !props.onSort ? (
          <span className="px-2 text-xs text-muted-foreground">Its type can be neither filtered nor sorted</span>
        ) : null}
      </div>
    </div>
  );
}

function Zone(props: {
  id: string;
  title: string;
  count: number;
  hint: string;
  /** What the zone said of the columns it would not take. */
  note: string | undefined;
  onAddAll: () => void;
  onClear: () => void;
  children: ReactNode;
}) {
  const { isOver, setNodeRef } = useDroppable({ id: props.id });
  return (
    <div ref={setNodeRef} data-zone={props.id} data-over={isOver || undefined}>
      <Card className={cn("h-full transition-colors", isOver && "border-primary bg-primary/5")}>
        <CardHeader className="p-4 pb-2">
          <CardTitle className="flex items-center gap-2 text-base">
            {props.title} <Badge variant="secondary">{props.count}</Badge>
          </CardTitle>
          <CardDescription>{props.hint}</CardDescription>
          <div className="flex gap-1 pt-1">
            <Button size="sm" variant="outline" className="h-7 text-xs" onClick={props.onAddAll}>
              + Add all
            </Button>
            <Button size="sm" variant="ghost" className="h-7 text-xs" onClick={props.onClear}>
              Clear
            </Button>
          </div>
          {props.note ? (
            <p role="status" className="text-xs text-amber-700" data-testid="zone-note">
              {props.note}
            </p>
          ) : null}
        </CardHeader>
        <CardContent className="min-h-[80px] space-y-2 p-4 pt-0">{props.children}</CardContent>
      </Card>
    </div>
  );
}

function ZoneChip(props: {
  column: string;
  label: string;
  type: string;
  /** Why the column cannot stay in this zone (a choice made before its type was known). */
  refused?: string | undefined;
  onRemove: () => void;
  children: ReactNode;
}) {
  return (
    <div
      className={cn(
        "flex flex-wrap items-center gap-2 rounded-md border p-2 text-sm",
        props.refused && "border-destructive",
      )}
    >
      <span className="min-w-0 flex-1 truncate font-medium">{props.label}</span>
      <span className="text-xs text-muted-foreground">{props.type}</span>
      {props.refused ? (
        <span role="alert" className="w-full text-xs text-destructive">
          {props.refused}
        </span>
      ) : null}
      {props.children}
      <button
        type="button"
        aria-label={`Remove ${props.column}`}
        className="rounded p-0.5 hover:bg-muted"
        onClick={props.onRemove}
      >
        <X className="h-3.5 w-3.5" />
      </button>
    </div>
  );
}

function RenameRow(props: {
  column: string;
  rename: string | undefined;
  override: string | undefined;
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  onRename: (t: string) => void;
  onType: (t: string) => void;
  onClear: () => void;
}) {
  const { column: c } = props;
  const [text, setText] = useState(props.rename ?? c);
  useEffect(() => setText(props.rename ?? c), [props.rename, c]);
  if (!props.open && props.rename === undefined && props.override === undefined) {
    return (
      <div className="flex items-center gap-2 text-sm">
        <span className="flex-1 font-mono">{c}</span>
        <button type="button" aria-label={`Edit ${c}`} className="rounded p-1 hover:bg-muted" onClick={props.onOpen}>
          <Pencil className="h-3.5 w-3.5" />
        </button>
      </div>
    );
  }
  return (
    <div className="flex flex-wrap items-center gap-2 text-sm" data-rename-row={c}>
      <span className="w-40 truncate font-mono">{c}</span>
      <span className="text-muted-foreground">→</span>
      <Input
        aria-label={`Public name of ${c}`}
        className="h-8 max-w-[14rem]"
        autoFocus={props.rename === undefined}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          props.onRename(e.target.value);
        }}
        onBlur={props.onClose}
      />
      <span className="text-xs text-muted-foreground">Type</span>
      <select
        aria-label={`Type of ${c}`}
        className="h-8 rounded border bg-background px-2 text-sm"
        value={props.override ?? "default"}
        onChange={(e) => props.onType(e.target.value)}
      >
        <option value="default">default</option>
        {TYPES.map((t) => (
          <option key={t} value={t}>
            {t}
          </option>
        ))}
      </select>
      <button
        type="button"
        aria-label={`Clear override for ${c}`}
        className="rounded p-1 hover:bg-muted"
        onClick={props.onClear}
      >
        <X className="h-3.5 w-3.5" />
      </button>
    </div>
  );
}
