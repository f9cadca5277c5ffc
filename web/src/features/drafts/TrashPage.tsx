import { ArrowLeft, RotateCcw, Trash2 } from "lucide-react";
import { Link } from "react-router";
import { useDrafts } from "@/lib/drafts/useDrafts";
import { Button } from "@/ui/Button";
import { PageLayout } from "@/ui/PageLayout";
import { days_until_purge, deleted_drafts } from "./draft_helpers";

export function TrashPage() {
  const { drafts, loaded, restoreDraft } = useDrafts();
  const deleted = deleted_drafts(drafts);
  return (
    <PageLayout
      title="Trash"
      description="Deleted drafts are permanently removed after 30 days. Restore to put them back."
      actions={
        <Button variant="ghost" asChild>
          <Link to="/drafts">
            <ArrowLeft className="h-4 w-4" aria-hidden /> Back to drafts
          </Link>
        </Button>
      }
    >
      {!loaded ? (
        <p className="p-6 text-sm text-muted-foreground">Loading drafts…</p>
      ) : deleted.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-lg border border-dashed p-10 text-center text-sm text-muted-foreground">
          <Trash2 className="h-8 w-8" aria-hidden />
          Trash is empty.
        </div>
      ) : (
        <div className="space-y-2">
          {deleted.map((d) => (
            <div
              key={d.draft_id}
              className="flex items-center gap-3 rounded-lg border bg-card p-3"
              data-testid="trash-row"
            >
              <div className="min-w-0 flex-1">
                <p className="truncate font-medium">{d.name || "Untitled draft"}</p>
                <p className="text-xs text-muted-foreground">
                  Deleted · permanent in {days_until_purge(d.deleted_at ?? 0)} days
                </p>
              </div>
              <Button variant="outline" size="sm" onClick={() => void restoreDraft(d.draft_id).catch(() => undefined)}>
                <RotateCcw className="h-4 w-4" aria-hidden /> Restore
              </Button>
            </div>
          ))}
        </div>
      )}
    </PageLayout>
  );
}
