import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check, ChevronDown, RefreshCw, X } from "lucide-react";
import { Button } from "@/ui/Button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/ui/DropdownMenu";
import { SearchField } from "@/ui/SearchField";
import {
  chosen_count,
  clear_choices,
  db_label,
  DB_CHOICES,
  source_label,
  SOURCE_CHOICES,
  STATUS_CHOICES,
  toggle_choice,
  TYPE_CHOICES,
  type HistoryQuery,
} from "./history_helpers";

type ListKey = "type" | "dbKind" | "status" | "source";

const FILTERS: {
  key: ListKey;
  label: string;
  choices: readonly string[];
  show: (v: string) => string;
  chip: (v: string) => string;
}[] = [
  {
    key: "type",
    label: "Type",
    choices: TYPE_CHOICES,
    show: (v) => v.toUpperCase(),
    chip: (v) => `Type: ${v.toUpperCase()}`,
  },
  { key: "dbKind", label: "DB", choices: DB_CHOICES, show: db_label, chip: (v) => `DB: ${v}` },
  { key: "status", label: "Status", choices: STATUS_CHOICES, show: (v) => v, chip: (v) => `Status: ${v}` },
  {
    key: "source",
    label: "Source",
    choices: SOURCE_CHOICES,
    show: source_label,
    chip: (v) => `Source: ${source_label(v)}`,
  },
];

function MultiSelectFilter({
  label,
  choices,
  chosen,
  show,
  onToggle,
}: {
  label: string;
  choices: readonly string[];
  chosen: string[];
  show: (v: string) => string;
  onToggle: (v: string) => void;
}) {
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="outline" size="sm">
          {label}
          {chosen.length > 0 ? (
            <span className="rounded-full bg-primary px-1.5 text-xs text-primary-foreground">{chosen.length}</span>
          ) : null}
          <ChevronDown className="h-4 w-4" aria-hidden />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="start">
        <DropdownMenuLabel>{label}</DropdownMenuLabel>
        <DropdownMenuSeparator />
        {choices.map((c) => (
          <Menu.CheckboxItem
            key={c}
            checked={chosen.includes(c)}
            // Keeps the menu open so several values can be chosen in a row.
            onSelect={(e) => e.preventDefault()}
            onCheckedChange={() => onToggle(c)}
            className="relative flex cursor-default select-none items-center gap-2 rounded-sm py-1.5 pl-7 pr-2 text-sm outline-none focus:bg-muted"
          >
            <Menu.ItemIndicator className="absolute left-2">
              <Check className="h-4 w-4" aria-hidden />
            </Menu.ItemIndicator>
            {show(c)}
          </Menu.CheckboxItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

export function HistoryFilters({
  query,
  onChange,
  onResync,
  busy,
}: {
  query: HistoryQuery;
  onChange: (q: HistoryQuery) => void;
  onResync: () => void;
  busy: boolean;
}) {
  const toggle = (key: ListKey, value: string) =>
    onChange({ ...query, [key]: toggle_choice(query[key], value), page: 1 });
  const chips = FILTERS.flatMap((f) => (query[f.key] ?? []).map((v) => ({ key: f.key, value: v, text: f.chip(v) })));
  return (
    <div className="mb-4 space-y-2">
      <div className="flex flex-wrap items-center gap-2">
        <SearchField
          placeholder="Search by ID, table, error…"
          aria-label="Search history"
          value={query.q ?? ""}
          onChange={(e) => onChange({ ...query, q: e.target.value, page: 1 })}
        />
        {FILTERS.map((f) => (
          <MultiSelectFilter
            key={f.key}
            label={f.label}
            choices={f.choices}
            chosen={query[f.key] ?? []}
            show={f.show}
            onToggle={(v) => toggle(f.key, v)}
          />
        ))}
        <div className="ml-auto flex items-center gap-2">
          {chosen_count(query) > 0 ? (
            <Button variant="ghost" size="sm" onClick={() => onChange(clear_choices(query))}>
              <X className="h-4 w-4" aria-hidden /> Clear
            </Button>
          ) : null}
          <Button variant="outline" size="sm" onClick={onResync} disabled={busy}>
            <RefreshCw className={busy ? "h-4 w-4 animate-spin" : "h-4 w-4"} aria-hidden /> Re-sync
          </Button>
        </div>
      </div>
      {chips.length > 0 ? (
        <div className="flex flex-wrap gap-1.5">
          {chips.map((c) => (
            <span
              key={`${c.key}:${c.value}`}
              className="inline-flex items-center gap-1 rounded-full border bg-muted px-2 py-0.5 text-xs"
            >
              {c.text}
              <button
                type="button"
                aria-label={`Remove ${c.text}`}
                className="rounded-full p-0.5 hover:bg-background focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                onClick={() => toggle(c.key, c.value)}
              >
                <X className="h-3 w-3" aria-hidden />
              </button>
            </span>
          ))}
        </div>
      ) : null}
    </div>
  );
}
