import { cn } from "@/ui/cn";
import { expiry_hint } from "./expiry_hint";

export function SessionExpiryHint({ jwtExp, nowMs }: { jwtExp: number | null; nowMs?: number }) {
  const hint = expiry_hint(jwtExp, nowMs ?? Date.now());
  if (!hint) return null;
  return (
    <span
      className={cn(
        "rounded-full border px-2 py-0.5 text-xs",
        hint.tone === "orange"
          ? "border-orange-400 bg-orange-50 text-orange-700"
          : "border-sidebar-border text-sidebar-foreground",
      )}
    >
      {hint.text}
    </span>
  );
}
