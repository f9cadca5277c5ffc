import { useEffect, useState } from "react";
import { Button } from "@/ui/Button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";
import { download_error_report, register_error_report_receiver } from "./error_report";
import type { ApiError } from "./errors";

export function ErrorReportDialog() {
  const [error, setError] = useState<ApiError | null>(null);
  useEffect(() => register_error_report_receiver(setError), []);

  const close = () => setError(null);
  return (
    <Dialog open={error !== null} onOpenChange={(open) => (open ? undefined : close())}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Report this error</DialogTitle>
          <DialogDescription>
            This will save a small JSON file with the error code and a stack trace. No personal data and no database
            credentials are included.
          </DialogDescription>
        </DialogHeader>
        <div className="text-sm">
          code: <code className="rounded bg-muted px-1.5 py-0.5 font-mono">{error?.code}</code>
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={close}>
            Cancel
          </Button>
          <Button
            onClick={() => {
              if (error) download_error_report(error);
              close();
            }}
          >
            Download report
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
