import { lazy, Suspense, useState } from "react";
import { Badge } from "@/ui/Badge";
import { frame_editor_height } from "./grpc_helpers";
import type { Outcome } from "./tester_store";

const MonacoJsonEditor = lazy(() => import("@/widgets/editor/MonacoJsonEditor"));

// An editor per frame is heavy: a long stream's later frames open on demand.
export const OPEN_FRAMES = 20;

function FrameSection({ index, payload, open }: { index: number; payload: unknown; open: boolean }) {
  const [shown, setShown] = useState(open);
  return (
    <details open={open} onToggle={(e) => setShown((e.target as HTMLDetailsElement).open)}>
      <summary className="cursor-pointer text-xs">Frame {index}</summary>
      {shown ? (
        <Suspense fallback={<span>…</span>}>
          <div className="rounded border">
            <MonacoJsonEditor value={JSON.stringify(payload, null, 2)} readOnly height={frame_editor_height(payload)} />
          </div>
        </Suspense>
      ) : null}
    </details>
  );
}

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
      {outcome.frames.map((f, i) => (
        <FrameSection key={f.index} index={f.index} payload={f.payload} open={i < OPEN_FRAMES} />
      ))}
    </div>
  );
}
