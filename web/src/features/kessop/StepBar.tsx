import { Check } from "lucide-react";
import { cn } from "@/ui/cn";
import { step_table } from "./step_table";

export interface StepBarProps {
  current: number;
  canJump: (k: number) => boolean;
  onJump: (k: number) => void;
}

export function StepBar({ current, canJump, onJump }: StepBarProps) {
  return (
    // Each step is at least as wide as its longest word; when the row cannot hold them all the
    // steps take a second row, so a label breaks only between words.
    <nav className="flex flex-wrap gap-0.5 pb-1" aria-label="Wizard steps">
      {step_table.map(({ id, label: name }, k) => {
        const enabled = canJump(k);
        return (
          <button
            key={id}
            type="button"
            disabled={!enabled}
            aria-current={k === current ? "step" : undefined}
            title={enabled && k !== current ? `Go to ${name}` : name}
            onClick={() => (k !== current ? onJump(k) : undefined)}
            className={cn(
              "flex flex-1 items-center gap-1 rounded-md px-1 py-1.5 text-left text-[11px] font-medium leading-tight disabled:cursor-not-allowed disabled:opacity-40",
              k === current && "bg-primary text-primary-foreground",
              k < current && "bg-primary/10 text-primary",
              k > current && enabled && "bg-muted text-muted-foreground hover:bg-muted/70",
              k > current && !enabled && "cursor-not-allowed opacity-40",
            )}
          >
            <span
              className={cn(
                "flex h-4 w-4 shrink-0 items-center justify-center rounded-full border text-[9px]",
                k === current ? "border-primary-foreground" : "border-current",
              )}
            >
              {k < current ? <Check className="h-2.5 w-2.5" /> : k + 1}
            </span>
            <span>{name}</span>
          </button>
        );
      })}
    </nav>
  );
}
