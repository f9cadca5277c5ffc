// Field mapping: its record per table, its form for generation and its effect on an OpenAPI document.
import { isObject } from "@/lib/is_object";
import {
  GENERATED_NAME,
  GENERATED_NAME_RULE,
  bare_name,
  empty_field_mapping,
  type NamedTable,
  type TableFieldMapping,
  type WizardState,
} from "@/lib/wizard/wizard_state";
import type { RequestContext, RequestPart } from "../../wizard_flow";
import { can_filter, can_sort, type ColumnInfo } from "../tables/data_source";

export type FieldMappingByTable = Record<string, TableFieldMapping>;

export type ZoneKind = "filterable" | "sortable";

// The database refuses a filter on a type without equality and a sort on one without an order.
const ZONES: Record<ZoneKind, { allows: (c: ColumnInfo | undefined) => boolean; lacks: string; verb: string }> = {
  filterable: { allows: can_filter, lacks: "equality", verb: "filtered" },
  sortable: { allows: can_sort, lacks: "order", verb: "sorted" },
};

/** Why a column cannot go into a zone ("json has no order"); null when it can. */
export function zone_refusal(zone: ZoneKind, c: ColumnInfo | undefined): string | null {
  const rule = ZONES[zone];
  return rule.allows(c) ? null : `${c?.type ?? "its type"} has no ${rule.lacks}`;
}

/** What a drop on a zone that refuses the column says in the zone. */
export function refused_drop_text(zone: ZoneKind, c: ColumnInfo): string {
  return `${c.name} cannot be ${ZONES[zone].verb}: ${zone_refusal(zone, c)}.`;
}

/** "+ Add all": the columns the zone takes, and what it says of those it leaves out (null: none). */
export function add_all(zone: ZoneKind, columns: ColumnInfo[]): { names: string[]; note: string | null } {
  const left = columns.filter((c) => zone_refusal(zone, c) !== null);
  const names = columns.filter((c) => zone_refusal(zone, c) === null).map((c) => c.name);
  if (left.length === 0) return { names, note: null };
  const which = left.map((c) => `${c.name} (${c.type ?? "unknown type"})`).join(", ");
  const why = left.length === 1 ? "its type has" : "their types have";
  return { names, note: `Left out ${which}: ${why} no ${ZONES[zone].lacks}.` };
}

export function route_segment(text: string): string {
  return text
    .replace(/[.\s-]+/g, "_")
    .replace(/_+/g, "_")
    .toLowerCase();
}

/** A record with the defaults filled in, for records read from older drafts. */
export function full_mapping(m: Partial<TableFieldMapping> | undefined): TableFieldMapping {
  return { ...empty_field_mapping(), ...(m ?? {}) };
}

export function is_empty_mapping(m: Partial<TableFieldMapping> | undefined | null): boolean {
  if (!m) return true;
  return (
    (m.endpointName ?? "").trim() === "" &&
    (m.filterable ?? []).length === 0 &&
    (m.mandatoryFilters ?? []).length === 0 &&
    (m.sortable ?? []).length === 0 &&
    !m.defaultSort &&
    Object.keys(m.renames ?? {}).length === 0 &&
    Object.keys(m.typeOverrides ?? {}).length === 0
  );
}

/** Exactly the selected tables as keys; the same object when nothing changes. */
export function sync_field_mapping(selectedTables: string[], current: FieldMappingByTable): FieldMappingByTable {
  const keys = Object.keys(current);
  if (
    keys.length === selectedTables.length &&
    selectedTables.every((t) => Object.prototype.hasOwnProperty.call(current, t))
  ) {
    return current;
  }
  const next: FieldMappingByTable = {};
  for (const t of selectedTables) next[t] = current[t] ?? empty_field_mapping();
  return next;
}

export interface GenerationFieldMapping {
  endpoint_name?: string;
  filterable_columns?: string[];
  mandatory_filters?: string[];
  sortable_columns?: string[];
  default_sort?: { column: string; order: string } | null;
  column_renames?: Record<string, string>;
  type_overrides?: Record<string, string>;
}

// A stored record may lack fields: each is read with its default.
function for_generation(m: Partial<TableFieldMapping>): GenerationFieldMapping {
  const out: GenerationFieldMapping = {};
  const endpoint = (m.endpointName ?? "").trim();
  if (endpoint !== "") out.endpoint_name = endpoint;
  const filterable = m.filterable ?? [];
  const mandatory = m.mandatoryFilters ?? [];
  if (filterable.length > 0 || mandatory.length > 0) {
    out.filterable_columns = [...filterable];
    out.mandatory_filters = [...mandatory];
  }
  const sortable = m.sortable ?? [];
  if (sortable.length > 0 || m.defaultSort) {
    out.sortable_columns = [...sortable];
    out.default_sort = m.defaultSort ? { ...m.defaultSort } : null;
  }
  if (Object.keys(m.renames ?? {}).length > 0) out.column_renames = { ...m.renames };
  if (Object.keys(m.typeOverrides ?? {}).length > 0) out.type_overrides = { ...m.typeOverrides };
  return out;
}

/** Keyed by bare table name; undefined when no table has a non-empty record. */
export function field_mapping_for_generation(
  tables: readonly Pick<NamedTable, "qualified" | "bare">[],
  byTable: FieldMappingByTable,
): Record<string, GenerationFieldMapping> | undefined {
  const out: Record<string, GenerationFieldMapping> = {};
  let any = false;
  for (const t of tables) {
    const m = byTable[t.qualified];
    if (!m || is_empty_mapping(m)) continue;
    out[t.bare] = for_generation(m);
    any = true;
  }
  return any ? out : undefined;
}

/**
 * The mapping step's part of a generation request, for a style that serves the mapping: the
 * mapping itself, and the endpoint names that are invalid or would serve two tables at one path.
 */
export function mapping_request_part(s: WizardState, ctx: RequestContext): RequestPart {
  if (!ctx.tables || !ctx.style?.field_mapping) return {};
  const { tables, shared } = ctx.names;
  const mapping = field_mapping_for_generation(tables, s.fieldMappingByTable);
  const problems: string[] = [];
  const seen = new Map<string, string>();
  // A table sharing its bare name with another is the table step's to report.
  const later = new Set(shared.map(({ pair }) => pair[1]));
  for (const t of tables) {
    if (later.has(t.qualified)) continue;
    const custom = mapping?.[t.bare]?.endpoint_name ?? "";
    if (custom && !GENERATED_NAME.test(custom)) {
      problems.push(`Endpoint name \u201c${custom}\u201d of ${t.label}: ${GENERATED_NAME_RULE}.`);
      continue;
    }
    const path = (custom || t.bare).toLowerCase();
    const other = seen.get(path);
    if (other !== undefined) problems.push(`Tables ${other} and ${t.label} would both be served at /${path}.`);
    else seen.set(path, t.label);
  }
  return { request: mapping ? { field_mapping_by_table: mapping } : {}, problems };
}

type Json = Record<string, unknown>;

export function override_type(t: string): string {
  switch (t.toLowerCase()) {
    case "integer":
    case "int":
      return "integer";
    case "number":
    case "float":
    case "double":
      return "number";
    case "boolean":
    case "bool":
      return "boolean";
    case "object":
    case "json":
      return "object";
    default:
      return "string";
  }
}

const public_name = (m: TableFieldMapping, column: string) => m.renames[column] ?? column;

const page_param = (): Json => ({
  name: "page",
  in: "query",
  required: false,
  schema: { type: "integer", default: 1, minimum: 1 },
  description: "Page number (1-based)",
});
const per_page_param = (): Json => ({
  name: "per_page",
  in: "query",
  required: false,
  schema: { type: "integer", default: 20, minimum: 1 },
  description: "Results per page",
});

function list_params(m: TableFieldMapping): Json[] {
  const out: Json[] = [page_param(), per_page_param()];
  for (const c of m.filterable) {
    const name = public_name(m, c);
    const mandatory = m.mandatoryFilters.includes(c);
    const override = m.typeOverrides[c];
    out.push({
      name,
      in: "query",
      required: mandatory,
      schema: { type: override ? override_type(override) : "string" },
      description: `${mandatory ? "Mandatory" : "Optional"} filter: ${name}`,
    });
  }
  if (m.sortable.length > 0) {
    out.push({
      name: "sort",
      in: "query",
      required: false,
      schema: { type: "string", enum: m.sortable.map((c) => public_name(m, c)) },
      description: "Sort column",
    });
    out.push({
      name: "order",
      in: "query",
      required: false,
      schema: { type: "string", enum: ["asc", "desc"], default: m.defaultSort?.order ?? "asc" },
      description: "Sort direction",
    });
  }
  return out;
}

function with_list_params(op: Json, m: TableFieldMapping): Json {
  const params = Array.isArray(op.parameters) ? (op.parameters as unknown[]) : [];
  if (m.filterable.length > 0 || m.mandatoryFilters.length > 0 || m.sortable.length > 0) {
    const kept = params.filter((p) => isObject(p) && typeof p.in === "string" && p.in !== "query");
    return { ...op, parameters: [...kept, ...list_params(m)] };
  }
  const names = new Set(params.map((p) => (isObject(p) ? p.name : undefined)));
  const added = [...(names.has("page") ? [] : [page_param()]), ...(names.has("per_page") ? [] : [per_page_param()])];
  return { ...op, parameters: [...params, ...added] };
}

function collect_refs(value: unknown, into: Set<string>): void {
  if (Array.isArray(value)) {
    for (const v of value) collect_refs(v, into);
  } else if (isObject(value)) {
    const ref = value.$ref;
    if (typeof ref === "string" && ref.startsWith("#/components/schemas/"))
      into.add(ref.slice("#/components/schemas/".length));
    for (const v of Object.values(value)) collect_refs(v, into);
  }
}

const loose = (s: string) => s.toLowerCase().replace(/[^a-z0-9]/g, "");

function rewrite_schema(schema: unknown, m: TableFieldMapping): unknown {
  if (!isObject(schema) || !isObject(schema.properties)) return schema;
  const renamed = new Set(Object.values(m.renames));
  const props: Json = {};
  for (const [name, prop] of Object.entries(schema.properties)) {
    const target = renamed.has(name) ? name : public_name(m, name);
    const override = m.typeOverrides[name];
    props[target] = override && isObject(prop) ? { ...prop, type: override_type(override) } : prop;
  }
  const out: Json = { ...schema, properties: props };
  if (Array.isArray(schema.required)) {
    out.required = schema.required.map((r) => (typeof r === "string" && !renamed.has(r) ? public_name(m, r) : r));
  }
  return out;
}

const COLLECTION = /^\/api\/([^/]+)\/?$/;
const ITEM = /^\/api\/([^/]+)\/\{([^}]+)\}\/?$/;

/** A new document whose routes, list parameters and field names follow the mapping; the input stays. */
export function apply_field_mapping_to_openapi(doc: Json, byTable: FieldMappingByTable): Json {
  const keys = Object.keys(byTable);
  if (keys.length === 0) return doc;

  const index = new Map<string, { table: string; key: string; record: TableFieldMapping }>();
  for (const key of keys) {
    const record = full_mapping(byTable[key]);
    const table = bare_name(key);
    index.set(route_segment(table), { table, key, record });
    const endpoint = record.endpointName.trim();
    if (endpoint !== "") index.set(route_segment(endpoint), { table, key, record });
  }

  const paths: Json = isObject(doc.paths) ? doc.paths : {};
  const collections = Object.keys(paths).filter((p) => COLLECTION.test(p));
  const only =
    keys.length === 1 && collections.length === 1 ? index.get(route_segment(bare_name(keys[0]!))) : undefined;

  const newPaths: Json = {};
  // The schemas each table's routes refer to: a rename touches only those.
  const schemasOf = new Map<string, Set<string>>();
  for (const [path, item] of Object.entries(paths)) {
    const coll = COLLECTION.exec(path);
    const itm = coll ? null : ITEM.exec(path);
    const match = coll ?? itm;
    const found = match ? (index.get(route_segment(match[1]!)) ?? only) : undefined;
    if (!match || !found) {
      // A route moved here earlier keeps its keys over this one's.
      newPaths[path] = isObject(newPaths[path]) && isObject(item) ? { ...item, ...(newPaths[path] as Json) } : item;
      continue;
    }
    const refs = schemasOf.get(found.key) ?? new Set<string>();
    collect_refs(item, refs);
    schemasOf.set(found.key, refs);

    const endpoint = found.record.endpointName.trim();
    const segment = route_segment(endpoint !== "" ? endpoint : found.table);
    const newPath = coll ? `/api/${segment}` : `/api/${segment}/{${itm![2]}}`;
    let newItem = item;
    if (coll && isObject(item) && isObject(item.get))
      newItem = { ...item, get: with_list_params(item.get, found.record) };
    if (newPath !== path && isObject(newPaths[newPath]) && isObject(newItem)) {
      newPaths[newPath] = { ...(newPaths[newPath] as Json), ...newItem };
    } else {
      newPaths[newPath] = newItem;
    }
  }

  if (!isObject(doc.components)) return { ...doc, paths: newPaths };
  const components: Json = { ...doc.components };
  if (isObject(components.schemas)) {
    const schemas: Json = { ...components.schemas };
    for (const key of keys) {
      const record = full_mapping(byTable[key]);
      if (Object.keys(record.renames).length === 0 && Object.keys(record.typeOverrides).length === 0) continue;
      const own = new Set(schemasOf.get(key) ?? []);
      const table = loose(bare_name(key));
      for (const name of Object.keys(schemas)) if (loose(name) === table) own.add(name);
      // With one table every schema is its own; with several, only those its routes use or its name gives.
      for (const name of Object.keys(schemas)) {
        if (keys.length === 1 || own.has(name)) schemas[name] = rewrite_schema(schemas[name], record);
      }
    }
    components.schemas = schemas;
  }
  return { ...doc, paths: newPaths, components };
}
