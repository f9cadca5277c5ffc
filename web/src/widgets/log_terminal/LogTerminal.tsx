import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import { backend, type StreamHandle } from "@/backend/client";
import { log_item_lines, rejection_line } from "./log_lines";

export const LOG_TAIL_LINES = 200;

/**
 * A server's log, followed live. Each view opens its own tail and cancels it when it closes, so two
 * open views never see each other's lines twice.
 */
export function LogTerminal({ record }: { record: { generationId: string } }) {
  const box = useRef<HTMLDivElement>(null);
  const [following, setFollowing] = useState(false);
  const generationId = record.generationId;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const term = new Terminal({ convertEol: true, fontSize: 12, disableStdin: true });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    try {
      fit.fit();
    } catch {
      // A container without a size yet (hidden tab): the terminal keeps its default size.
    }
    let closed = false;
    let handle: StreamHandle | null = null;
    const write = (lines: string[]) => {
      if (!closed) for (const line of lines) term.writeln(line);
    };
    void (async () => {
      try {
        handle = await backend.subscribe("servers.log_tail", {
          generation_id: generationId,
          tail_lines: LOG_TAIL_LINES,
        });
      } catch (e) {
        write([rejection_line(e)]);
        return;
      }
      if (closed) {
        void handle.cancel().catch(() => undefined);
        return;
      }
      setFollowing(true);
      for await (const item of handle.stream) {
        if (closed) break;
        write(log_item_lines(item));
      }
      if (!closed) setFollowing(false);
    })();
    return () => {
      closed = true;
      setFollowing(false);
      if (handle) void handle.cancel().catch(() => undefined);
      term.dispose();
    };
  }, [generationId]);

  return (
    <div
      ref={box}
      className="h-full min-h-[16rem] w-full overflow-hidden rounded-md bg-black p-1"
      data-testid="log-terminal"
      data-following={following ? "true" : "false"}
    />
  );
}
