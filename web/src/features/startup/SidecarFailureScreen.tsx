import type { ApiError } from "@/backend/errors";
import { quit_app } from "@/lib/quit";
import { Button } from "@/ui/Button";
import { failure_view } from "./sidecar_health";

/** Covers the window while the background service cannot be reached; what lies below stays mounted. */
export function SidecarFailureScreen({ reason, onRetry }: { reason: ApiError | null; onRetry: () => void }) {
  const view = failure_view(reason);
  return (
    <div
      role="alertdialog"
      aria-labelledby="sidecar-failure-title"
      aria-describedby="sidecar-failure-what"
      className="fixed inset-0 z-[70] flex items-center justify-center overflow-auto bg-background p-6"
      data-testid="sidecar-failure"
    >
      <div className="flex w-full max-w-2xl flex-col gap-4">
        <h1 id="sidecar-failure-title" className="text-2xl font-semibold">
          {view.title}
        </h1>
        <p id="sidecar-failure-what" className="text-sm">
          {view.what}
        </p>
        {view.tail.length > 0 ? (
          <div className="flex flex-col gap-1">
            <p className="text-sm font-medium">Last lines of its error output</p>
            <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words rounded-md border bg-muted p-3 font-mono text-xs">
              {view.tail.join("\n")}
            </pre>
          </div>
        ) : null}
        <p className="text-sm text-muted-foreground">{view.advice}</p>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={() => void quit_app()}>
            Quit
          </Button>
          <Button autoFocus onClick={onRetry}>
            Retry
          </Button>
        </div>
      </div>
    </div>
  );
}
