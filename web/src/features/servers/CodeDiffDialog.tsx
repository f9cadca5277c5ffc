import { useEffect, useState } from "react";
import { backend } from "@/backend/client";
import { Dialog, DialogContent, DialogHeader, DialogTitle } from "@/ui/Dialog";
import { diff_files } from "./server_text";

type Loaded = { data?: unknown; error?: string };

export function CodeDiffDialog({
  generationId,
  open,
  onClose,
}: {
  generationId: string;
  open: boolean;
  onClose(): void;
}) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  useEffect(() => {
    if (!open) return;
    let current = true;
    setLoaded(null);
    backend.history.diffGenerated({ generationId }).then(
      (data) => current && setLoaded({ data }),
      (e: unknown) => current && setLoaded({ error: (e instanceof Error && e.message) || "Unknown error" }),
    );
    return () => {
      current = false;
    };
  }, [open, generationId]);

  const summary = (loaded?.data as { summary?: unknown } | undefined)?.summary;
  const files = diff_files(loaded?.data);
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-h-[80vh] max-w-3xl overflow-auto">
        <DialogHeader>
          <DialogTitle>Code diff since server started</DialogTitle>
        </DialogHeader>
        {loaded === null ? <div className="text-sm text-muted-foreground">Loading diff…</div> : null}
        {loaded?.error ? <div className="text-sm text-destructive">Error: {loaded.error}</div> : null}
        {loaded?.data !== undefined ? (
          <div className="space-y-3 text-sm">
            {typeof summary === "string" ? <div>{summary}</div> : null}
            {files.length === 0 ? (
              <div className="text-muted-foreground">No differences found.</div>
            ) : (
              files.map((f) => (
                <details key={f.path} open className="rounded-md border">
                  <summary className="cursor-pointer px-3 py-1.5 font-mono text-xs">{f.path}</summary>
                  <pre className="overflow-x-auto whitespace-pre bg-muted p-3 text-xs">{f.diff}</pre>
                </details>
              ))
            )}
          </div>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
