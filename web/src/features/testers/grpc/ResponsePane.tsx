import { lazy, Suspense } from "react";
import { Badge } from "@/ui/badge";
import { frame_editor_height } from "./grpc_helpers";
import type { Outcome } from "./tester_store";

const MonacoJsonEditor = lazy(() => import("@/features/editor/MonacoJsonEditor"));

export function ResponsePane({ outcome }: { outcome: Outcome | null }) {
  if (!outcome) return <p className="text-sm text-muted-foreground">No response yet.</p>;
  return (
    <div className="space-y-2" data-testid="grpc-response">
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <Badge variant={outcome.status === "OK" ? "default" : "destructive"}>{outcome.status}</Badge>
        <span>{outcome.duration_ms}ms</span>
        <span>{outcome.frames.length} frame(s)</span>
      </div>
      {outcome.error ? <p className="text-sm text-destructive">{outcome.error}</p> : null}
      {outcome.frames.map((f) => (
        <details key={f.index} open>
          <summary className="cursor-pointer text-xs">Frame {f.index}</summary>
          <Suspense fallback={<span>…</span>}>
            <div className="rounded border">
              <MonacoJsonEditor value={JSON.stringify(f.payload, null, 2)} readOnly height={frame_editor_height(f.payload)} />
            </div>
          </Suspense>
        </details>
      ))}
    </div>
  );
}
