import { useEffect, useState } from "react";
import { TERMS_URL } from "@/backend/config";
import { ExternalLink } from "@/lib/ExternalLink";
import { save_status_store, saved_ago_text } from "@/lib/save_status_store";
import { MAKER_NOTICE } from "./frame_text";

// "Saved 1s ago" must not stay on screen for minutes: the count follows the clock.
const AGO_TICK_MS = 5000;

function useTick(on: boolean): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setTick((n) => n + 1), AGO_TICK_MS);
    return () => clearInterval(t);
  }, [on]);
}

export function AppFooter() {
  const { state, lastSavedAt, failure } = save_status_store();
  useTick(state === "saved" && lastSavedAt !== undefined);
  let left = null;
  if (state === "saving") {
    left = (
      <>
        <span className="h-2 w-2 shrink-0 animate-pulse rounded-full bg-sidebar-foreground" /> Saving…
      </>
    );
  } else if (state === "error") {
    left = (
      <>
        <span className="h-2 w-2 shrink-0 rounded-full bg-red-500" />
        <span className="shrink-0">Save failed — retrying</span>
        {failure ? (
          <span className="min-w-0 truncate opacity-80" title={failure} data-testid="save-failure">
            · {failure}
          </span>
        ) : null}
      </>
    );
  } else if (state !== "idle") {
    left = (
      <>
        <span className="h-2 w-2 shrink-0 rounded-full bg-green-500" /> {saved_ago_text(lastSavedAt, Date.now())}
      </>
    );
  }
  return (
    <footer className="flex h-6 shrink-0 items-center justify-between gap-3 overflow-hidden border-t border-sidebar-border bg-sidebar px-3 text-xs text-sidebar-foreground">
      <div className="flex min-w-0 items-center gap-1.5" data-testid="save-status">
        {left}
      </div>
      <div className="flex min-w-0 shrink-0 items-center gap-1.5">
        <ExternalLink href={TERMS_URL}>Terms &amp; Conditions</ExternalLink>
        <span>·</span>
        <span className="truncate">{MAKER_NOTICE}</span>
      </div>
    </footer>
  );
}
