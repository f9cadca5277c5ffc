import { useEffect, useState } from "react";
import { backend } from "@/backend/client";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/ui/Dialog";

type Loaded = { content?: string; error?: string };

/** The address under which the log file lies on this machine. */
export const log_file_url = (logPath: string) => `file://${logPath}`;

/**
 * The server's whole log file, read when the dialog opens. The program opens only web addresses
 * in other applications, so the file is shown here instead of in a window of its own.
 */
export function LogFileDialog({ logPath, open, onClose }: { logPath: string; open: boolean; onClose(): void }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  useEffect(() => {
    if (!open) return;
    let current = true;
    setLoaded(null);
    backend.fs.readTextFile({ path: logPath }).then(
      (r) => current && setLoaded({ content: String((r as { content?: unknown } | null)?.content ?? "") }),
      (e: unknown) => current && setLoaded({ error: (e instanceof Error && e.message) || "Unknown error" }),
    );
    return () => {
      current = false;
    };
  }, [open, logPath]);

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="flex max-h-[80vh] max-w-3xl flex-col">
        <DialogHeader>
          <DialogTitle>Server log</DialogTitle>
          <DialogDescription className="break-all font-mono text-xs">{log_file_url(logPath)}</DialogDescription>
        </DialogHeader>
        {loaded === null ? <div className="text-sm text-muted-foreground">Loading…</div> : null}
        {loaded?.error ? <div className="text-sm text-destructive">Error: {loaded.error}</div> : null}
        {loaded?.content !== undefined ? (
          <pre className="min-h-0 flex-1 overflow-auto whitespace-pre bg-muted p-3 text-xs" data-testid="log-file">
            {loaded.content || "The log is empty."}
          </pre>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
