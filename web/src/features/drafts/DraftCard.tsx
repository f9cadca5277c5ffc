import {
  AlertTriangle,
  ChevronDown,
  Copy,
  Database,
  Download,
  Lock,
  Pencil,
  Play,
  Trash2,
  TriangleAlert,
} from "lucide-react";
import { useState, type ReactNode } from "react";
import { toast } from "sonner";
import { show_error_toast } from "@/backend/error_toast";
import { download_text } from "@/lib/download";
import { draft_body, type DraftRecord } from "@/lib/drafts/useDrafts";
import { useServers } from "@/lib/servers/servers_store";
import { Button } from "@/ui/Button";
import { cn } from "@/ui/cn";
import {
  draft_auto_named,
  draft_server_key,
  draft_summary,
  draft_view,
  export_file_name,
  export_text,
  relative_age,
  STEP_COUNT,
  step_percent,
} from "./draft_helpers";
import { DraftNameEditor } from "./DraftNameEditor";

export interface DraftCardProps {
  draft: DraftRecord;
  onResume(draftId: string): void;
  onDelete(draftId: string): void;
  onRename(draftId: string, name: string): void;
}

const MAX_CHIPS = 10;

function Pill({ className, children }: { className: string; children: ReactNode }) {
  return (
    <span
      className={cn(
        "inline-flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-medium",
        className,
      )}
    >
      {children}
    </span>
  );
}

function Field({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="flex gap-2">
      <dt className="w-20 shrink-0 text-muted-foreground">{label}</dt>
      <dd className="min-w-0 break-all">{value}</dd>
    </div>
  );
}

/** The second "."-separated part of a table name, or the whole name. */
const chip_name = (t: string): string => (t.includes(".") ? t.split(".")[1]! : t);

export function DraftCard({ draft, onResume, onDelete, onRename }: DraftCardProps) {
  const [expanded, setExpanded] = useState(false);
  const [editing, setEditing] = useState(false);
  const { servers } = useServers();
  const v = draft_view(draft.state);
  const key = draft_server_key(draft.state);
  const server = key ? servers.find((s) => s.server_key === key && s.status === "running") : undefined;
  const savedConnection = v.host !== "" || v.database !== "";
  const needsRegen = v.generated && !server;
  const lastStep = draft.last_step ?? 0;
  const tables = v.selectedTables;

  const exportDraft = async () => {
    try {
      download_text(export_file_name(draft.name), export_text(await draft_body(draft)), "application/json");
      toast.success("Draft exported");
    } catch (e) {
      show_error_toast(e, "Export failed");
    }
  };

  return (
    <div
      className={cn("rounded-lg border bg-card p-4", expanded && "border-primary")}
      data-testid="draft-card"
      data-draft-id={draft.draft_id}
    >
      <div className="flex items-start gap-3">
        <Database className="mt-0.5 h-5 w-5 shrink-0 text-muted-foreground" aria-hidden />
        <div className="min-w-0 flex-1 space-y-1.5">
          <div className="flex min-w-0 flex-wrap items-center gap-2">
            <DraftNameEditor
              name={draft.name ?? ""}
              editing={editing}
              onEditingChange={setEditing}
              onRename={(name) => onRename(draft.draft_id, name)}
            />
            {draft_auto_named(draft) && !editing ? (
              <Pill className="bg-muted text-muted-foreground">auto-named</Pill>
            ) : null}
            {server ? (
              <Pill className="bg-emerald-100 text-emerald-800">
                <Play className="h-3 w-3" aria-hidden />
                preview on :{server.port}
              </Pill>
            ) : null}
            {needsRegen ? (
              <Pill className="bg-amber-100 text-amber-800">
                <AlertTriangle className="h-3 w-3" aria-hidden />
                needs regen
              </Pill>
            ) : null}
            {!server && savedConnection ? (
              <Pill className="bg-amber-100 text-amber-800">
                <Lock className="h-3 w-3" aria-hidden />
                needs reconnect
              </Pill>
            ) : null}
          </div>
          <p className="truncate text-xs text-muted-foreground">
            {draft_summary(v)} · Updated {relative_age(draft.updated_at ?? 0)}
          </p>
          <div className="flex items-center gap-2 text-xs text-muted-foreground">
            <div className="h-1.5 w-full max-w-[15rem] overflow-hidden rounded-full bg-muted">
              <div className="h-full bg-primary" style={{ width: `${step_percent(lastStep)}%` }} />
            </div>
            <span className="shrink-0">
              Step {lastStep + 1} of {STEP_COUNT}
              {server ? " · Running" : needsRegen ? " · Input changed" : ""}
            </span>
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-1">
          <Button size="sm" onClick={() => onResume(draft.draft_id)}>
            Resume
          </Button>
          <Button
            size="icon"
            variant="ghost"
            aria-label={expanded ? "collapse" : "expand"}
            aria-expanded={expanded}
            onClick={() => setExpanded((e) => !e)}
          >
            <ChevronDown className={cn("h-4 w-4 transition-transform", expanded && "rotate-180")} />
          </Button>
        </div>
      </div>
      {expanded ? (
        <div className="mt-4 space-y-4 border-t pt-4 text-sm">
          <div className="grid gap-6 sm:grid-cols-2">
            <section>
              <h3 className="mb-2 text-xs font-semibold uppercase text-muted-foreground">Database connection</h3>
              <dl className="space-y-1">
                <Field label="Engine" value={v.selectedDb || "—"} />
                <Field label="Host" value={v.host || "—"} />
                <Field label="Database" value={v.database || "—"} />
                <Field label="User" value={v.username || "—"} />
                <Field label="SSL" value={v.useSsl === false ? "disabled" : "required"} />
                <Field label="Password" value={<i className="text-muted-foreground">re-enter on resume</i>} />
              </dl>
            </section>
            <section>
              <h3 className="mb-2 text-xs font-semibold uppercase text-muted-foreground">Generation</h3>
              <dl className="space-y-1">
                <Field label="API type" value={v.apiType ? v.apiType.toUpperCase() : "—"} />
                <Field label="Language" value={v.language || "—"} />
                <Field label="Schemas" value={v.selectedSchemas.length ? v.selectedSchemas.join(", ") : "—"} />
                <Field label="Tables" value={`${tables.length} selected`} />
              </dl>
              {tables.length > 0 ? (
                <div className="mt-2 flex flex-wrap gap-1">
                  {tables.slice(0, MAX_CHIPS).map((t) => (
                    <span key={t} className="rounded bg-muted px-1.5 py-0.5 font-mono text-[11px]">
                      {chip_name(t)}
                    </span>
                  ))}
                  {tables.length > MAX_CHIPS ? (
                    <span className="px-1 text-[11px] text-muted-foreground">+{tables.length - MAX_CHIPS} more</span>
                  ) : null}
                </div>
              ) : null}
            </section>
          </div>
          {needsRegen ? (
            <div className="flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-amber-900">
              <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
              Tables were changed after the last generation — Resume and re-run Generate to apply.
            </div>
          ) : null}
          <div className="flex flex-wrap items-center gap-2">
            <Button size="sm" variant="outline" onClick={() => setEditing(true)}>
              <Pencil className="h-4 w-4" aria-hidden /> Rename
            </Button>
            <Button size="sm" variant="outline" onClick={() => toast.info("Duplicate is coming in Phase 2.")}>
              <Copy className="h-4 w-4" aria-hidden /> Duplicate
            </Button>
            <Button size="sm" variant="outline" onClick={() => void exportDraft()}>
              <Download className="h-4 w-4" aria-hidden /> Export config (.json)
            </Button>
            <Button
              size="sm"
              variant="ghost"
              className="ml-auto text-destructive hover:text-destructive"
              onClick={() => onDelete(draft.draft_id)}
            >
              <Trash2 className="h-4 w-4" aria-hidden /> Delete
            </Button>
          </div>
          <p className="text-xs text-muted-foreground">
            Revision {draft.revision} · {draft.owner_sub === "local-only" ? "Local-only" : "Cloud draft"}
          </p>
        </div>
      ) : null}
    </div>
  );
}
