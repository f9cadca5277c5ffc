import { Check, Cloud, CloudOff, Loader2, WifiOff } from "lucide-react";
import { cn } from "@/ui/cn";
import { minutes_since, relative_sync_time, type HistoryStatus } from "./history_helpers";

const chip = "inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs font-medium";

export function SyncStatusChip({ status }: { status: HistoryStatus | null }) {
  if (!status)
    return (
      <span className={cn(chip, "border-border bg-muted text-muted-foreground")}>
        <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden /> Loading…
      </span>
    );
  if (!status.signed_in)
    return (
      <span className={cn(chip, "border-input text-foreground")}>
        <Cloud className="h-3.5 w-3.5" aria-hidden /> Sign in to cloud
      </span>
    );
  if (!status.online)
    return (
      <span className={cn(chip, "border-amber-300 bg-amber-50 text-amber-800")}>
        <WifiOff className="h-3.5 w-3.5" aria-hidden /> Offline · {minutes_since(status.last_sync_at)} min
      </span>
    );
  const when = relative_sync_time(status.last_sync_at);
  // Nothing has synced yet: saying "Synced" would be untrue.
  if (when === null)
    return (
      <span className={cn(chip, "border-input text-muted-foreground")}>
        <CloudOff className="h-3.5 w-3.5" aria-hidden /> Not synced yet
      </span>
    );
  return (
    <span className={cn(chip, "border-green-300 bg-green-50 text-green-800")}>
      <Check className="h-3.5 w-3.5" aria-hidden /> Synced · {when}
    </span>
  );
}
