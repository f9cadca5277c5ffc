import { cn } from "@/ui/cn";
import { useLaunchPreference } from "./launch_preference";

export function ResumeToggle() {
  const [pref, setPref] = useLaunchPreference();
  const on = pref === "ide";
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      title="When on, the app opens directly into your last draft instead of the list"
      onClick={() => setPref(on ? "dashboard" : "ide")}
      className="flex items-center gap-2 rounded-md px-2 py-1 text-sm hover:bg-accent"
    >
      <span
        className={cn(
          "inline-flex h-5 w-9 shrink-0 items-center rounded-full p-0.5 transition-colors",
          on ? "bg-primary" : "bg-input",
        )}
        aria-hidden
      >
        <span className={cn("h-4 w-4 rounded-full bg-background shadow transition-transform", on && "translate-x-4")} />
      </span>
      Always resume my last draft on open
    </button>
  );
}
