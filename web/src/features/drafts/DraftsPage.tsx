import { FileText, Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { Link, useNavigate } from "react-router";
import { is_live, useDrafts } from "@/lib/drafts/useDrafts";
import { Button } from "@/ui/Button";
import { PageLayout } from "@/ui/PageLayout";
import { SearchField } from "@/ui/SearchField";
import { draft_engines, shown_drafts, type DraftSort } from "./draft_helpers";
import { DraftCard } from "./DraftCard";
import { ResumeToggle } from "./ResumeToggle";

const SELECT_CLASS = "h-10 rounded-md border border-input bg-background px-3 text-sm";

export function DraftsPage() {
  const { drafts, loaded, renameDraft, deleteDraft } = useDrafts();
  const navigate = useNavigate();
  const [search, setSearch] = useState("");
  const [db, setDb] = useState("");
  const [sort, setSort] = useState<DraftSort>("updated");
  const live = drafts.filter(is_live);
  const trashed = drafts.length - live.length;
  const shown = shown_drafts(live, { search, db, sort });
  // Failures leave the lists as they were; the store reloads on the next change.
  const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

  return (
    <PageLayout
      title="Your drafts"
      description="Resume an API in progress, or start a new one."
      actions={
        <>
          <ResumeToggle />
          <Button asChild>
            <Link to="/kessop">
              <Plus className="h-4 w-4" aria-hidden /> New draft
            </Link>
          </Button>
        </>
      }
    >
      <div className="mb-4 flex flex-wrap items-center gap-2">
        <SearchField
          placeholder="Search drafts by name, database, or table"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <select
          aria-label="Filter by database"
          className={SELECT_CLASS}
          value={db}
          onChange={(e) => setDb(e.target.value)}
        >
          <option value="">All databases ({live.length})</option>
          {draft_engines(live).map((id) => (
            <option key={id} value={id}>
              {id}
            </option>
          ))}
        </select>
        <select
          aria-label="Sort drafts"
          className={SELECT_CLASS}
          value={sort}
          onChange={(e) => setSort(e.target.value as DraftSort)}
        >
          <option value="updated">Sort: Recently updated</option>
          <option value="name">Sort: Name</option>
          <option value="created">Sort: Created</option>
        </select>
      </div>
      {!loaded ? (
        <p className="p-6 text-sm text-muted-foreground">Loading drafts…</p>
      ) : shown.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-lg border border-dashed p-10 text-center text-sm text-muted-foreground">
          <FileText className="h-8 w-8" aria-hidden />
          {live.length === 0 ? "No drafts yet — click 'New draft' to begin." : "No drafts match your filter."}
        </div>
      ) : (
        <div className="space-y-3">
          {shown.map((d) => (
            <DraftCard
              key={d.draft_id}
              draft={d}
              onResume={(id) => void navigate(`/kessop?draftId=${encodeURIComponent(id)}`)}
              onDelete={(id) => quiet(deleteDraft(id))}
              onRename={(id, name) => quiet(renameDraft(id, name))}
            />
          ))}
        </div>
      )}
      <p className="mt-4 flex items-center gap-1.5 text-sm text-muted-foreground">
        <Trash2 className="h-4 w-4" aria-hidden />
        {trashed} {trashed === 1 ? "draft" : "drafts"} in trash
        {trashed > 0 ? <span aria-hidden>·</span> : null}
        <Link to="/drafts/trash" className="text-primary hover:underline">
          View trash
        </Link>
      </p>
    </PageLayout>
  );
}
