import { AlertTriangle, RefreshCw } from "lucide-react";
import { describe_error } from "@/backend/errors";
import { Button } from "@/ui/Button";

/** A failed load says so and offers to try again, instead of looking like an empty list. */
export function LoadFailure({ error, title, onRetry }: { error: unknown; title: string; onRetry: () => void }) {
  const { title: what, description } = describe_error(error, title);
  return (
    <div
      role="alert"
      className="flex items-start gap-3 rounded-md border border-destructive/40 bg-destructive/5 p-4 text-sm"
    >
      <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0 text-destructive" aria-hidden />
      <div className="flex-1">
        <p className="font-medium">{what === title ? title : `${title}: ${what}`}</p>
        {description ? <p className="text-muted-foreground">{description}</p> : null}
      </div>
      <Button variant="outline" size="sm" onClick={onRetry}>
        <RefreshCw className="h-4 w-4" aria-hidden /> Retry
      </Button>
    </div>
  );
}
