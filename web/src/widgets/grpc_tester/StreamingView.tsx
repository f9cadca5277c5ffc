import { useEffect, useRef, useState } from "react";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { frame_payload, type MethodKind } from "./grpc_helpers";
import type { Outcome } from "./tester_store";
import { useGrpcStream } from "./useGrpcStream";

const OUTCOME_STATUS = { closed: "OK", cancelled: "CANCELLED", error: "ERROR" } as const;

export function StreamingView({
  command,
  payload,
  kind,
  onClosed,
}: {
  command: string;
  payload: Record<string, unknown>;
  kind: MethodKind;
  onClosed: (outcome: Outcome) => void;
}) {
  const view = useGrpcStream(command, payload);
  const mountedAt = useRef(performance.now());
  const [frameText, setFrameText] = useState("{}");
  const [frameError, setFrameError] = useState<string | null>(null);
  const reported = useRef(false);

  useEffect(() => {
    if (reported.current || (view.status !== "closed" && view.status !== "cancelled" && view.status !== "error"))
      return;
    reported.current = true;
    const now = Date.now();
    onClosed({
      status: OUTCOME_STATUS[view.status],
      ...(view.error ? { error: view.error } : {}),
      duration_ms: Math.round(performance.now() - mountedAt.current),
      frames: view.events.map((item, index) => ({ index, payload: frame_payload(item), received_at: now })),
    });
  }, [view.status, view.events, view.error, onClosed]);

  const sendFrame = async () => {
    setFrameError(null);
    try {
      await view.sendFrame(JSON.parse(frameText));
    } catch (e) {
      setFrameError(`JSON error: ${e instanceof Error ? e.message : String(e)}`);
    }
  };

  const open = view.status === "open";
  return (
    <div className="space-y-2 rounded border p-3" data-testid="stream-view">
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <Badge variant="secondary">{view.status}</Badge>
        <span>{view.events.length + view.truncatedCount} frames received</span>
        {view.truncatedCount > 0 ? (
          <span className="text-muted-foreground">(+{view.truncatedCount} earlier truncated)</span>
        ) : null}
        {open ? (
          <Button variant="outline" size="sm" className="ml-auto" onClick={view.cancel}>
            Cancel
          </Button>
        ) : null}
      </div>
      {open && (kind === "client" || kind === "bidi") ? (
        <div className="space-y-1">
          <textarea
            rows={3}
            aria-label="Client frame"
            className="w-full rounded border bg-background p-2 font-mono text-xs"
            placeholder='{ "next": "frame" }'
            value={frameText}
            onChange={(e) => setFrameText(e.target.value)}
          />
          {frameError ? (
            <p role="alert" className="text-sm text-destructive">
              {frameError}
            </p>
          ) : null}
          <div className="flex gap-2">
            <Button size="sm" onClick={() => void sendFrame()}>
              Send frame
            </Button>
            <Button size="sm" variant="outline" onClick={() => void view.end()}>
              End client stream
            </Button>
          </div>
        </div>
      ) : null}
      {view.error ? <p className="text-sm text-destructive">{view.error}</p> : null}
      <div className="max-h-80 space-y-1 overflow-auto">
        {view.events.map((item, i) => (
          <details key={i}>
            <summary className="cursor-pointer text-xs">Frame {i}</summary>
            <pre className="overflow-auto rounded bg-muted p-2 text-xs">
              {JSON.stringify(frame_payload(item), null, 2)}
            </pre>
          </details>
        ))}
      </div>
    </div>
  );
}
