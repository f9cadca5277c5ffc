import { TERMS_URL } from "@/backend/config";
import { ExternalLink } from "@/lib/ExternalLink";
import { save_status_store, saved_ago_text } from "@/lib/save_status_store";
import { MAKER_NOTICE } from "./frame_text";

export function AppFooter() {
  const { state, lastSavedAt } = save_status_store();
  let left = null;
  if (state === "saving") {
    left = (
      <>
        <span className="h-2 w-2 animate-pulse rounded-full bg-sidebar-foreground" /> Saving…
      </>
    );
  } else if (state === "error") {
    left = (
      <>
        <span className="h-2 w-2 rounded-full bg-red-500" /> Save failed — retrying
      </>
    );
  } else if (state !== "idle") {
    left = (
      <>
        <span className="h-2 w-2 rounded-full bg-green-500" /> {saved_ago_text(lastSavedAt, Date.now())}
      </>
    );
  }
  return (
    <footer className="flex h-6 items-center justify-between border-t border-sidebar-border bg-sidebar px-3 text-xs text-sidebar-foreground">
      <div className="flex items-center gap-1.5">{left}</div>
      <div className="flex items-center gap-1.5">
        <ExternalLink href={TERMS_URL}>
          Terms &amp; Conditions
        </ExternalLink>
        <span>·</span>
        <span className="truncate">{MAKER_NOTICE}</span>
      </div>
    </footer>
  );
}
