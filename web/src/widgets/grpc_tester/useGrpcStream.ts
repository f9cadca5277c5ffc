import { useEffect, useRef, useState } from "react";
import { subscribe, type StreamHandle } from "@/backend/client";
import { ApiError } from "@/backend/errors";
import { make_frame_buffer } from "./frame_buffer";
import { is_error_item } from "./grpc_helpers";

export type StreamStatus = "opening" | "open" | "closed" | "cancelled" | "error";

export interface StreamView {
  events: unknown[];
  truncatedCount: number;
  status: StreamStatus;
  error: string | null;
  sendFrame: (payload: unknown) => Promise<unknown>;
  end: () => Promise<unknown>;
  cancel: () => void;
}

function message_of(e: unknown): string {
  if (e instanceof ApiError) return e.code;
  return e instanceof Error ? e.message : String(e);
}

/** Opens one backend stream for the life of the view; the view sees items once per frame. */
export function useGrpcStream(command: string, payload: unknown): StreamView {
  const [events, setEvents] = useState<unknown[]>([]);
  const [truncatedCount, setTruncated] = useState(0);
  const [status, setStatus] = useState<StreamStatus>("opening");
  const [error, setError] = useState<string | null>(null);
  const handle = useRef<StreamHandle | null>(null);
  const cancelledByUser = useRef(false);
  const payloadText = JSON.stringify(payload);

  useEffect(() => {
    let alive = true;
    cancelledByUser.current = false;
    setStatus("opening");
    setError(null);
    const buffer = make_frame_buffer<unknown>();
    const stop = buffer.subscribe((kept, dropped) => {
      setEvents(kept);
      setTruncated(dropped);
    });
    void (async () => {
      let h: StreamHandle;
      try {
        h = await subscribe(command, JSON.parse(payloadText));
      } catch (e) {
        if (!alive) return;
        setError(message_of(e));
        setStatus("error");
        return;
      }
      if (!alive) {
        void h.cancel().catch(() => undefined);
        return;
      }
      handle.current = h;
      setStatus("open");
      let failed: string | null = null;
      for await (const item of h.stream) {
        if (!alive) return;
        buffer.push(item);
        // An error item is the stream's end as far as the user is concerned.
        if (is_error_item(item)) {
          const e = (item as { error: { code: string } }).error;
          failed = e.code;
          void h.cancel().catch(() => undefined);
          break;
        }
      }
      // The stream is over: nothing is left to cancel when the view goes.
      handle.current = null;
      if (!alive) return;
      buffer.flushNow();
      if (cancelledByUser.current) return;
      if (failed) {
        setError(failed);
        setStatus("error");
      } else {
        setStatus("closed");
      }
    })();
    return () => {
      alive = false;
      stop();
      void handle.current?.cancel().catch(() => undefined);
      handle.current = null;
      buffer.dispose();
    };
  }, [command, payloadText]);

  return {
    events,
    truncatedCount,
    status,
    error,
    sendFrame: (p) => (handle.current ? handle.current.sendFrame(p) : Promise.reject(new Error("stream not open"))),
    end: () => (handle.current ? handle.current.end() : Promise.resolve(null)),
    cancel: () => {
      const h = handle.current;
      if (!h) return;
      cancelledByUser.current = true;
      handle.current = null;
      void h
        .cancel()
        .catch(() => undefined)
        .finally(() => setStatus("cancelled"));
    },
  };
}
