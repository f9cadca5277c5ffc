import { engine_catalog } from "@/lib/wizard/engine_catalog";
import { cn } from "@/ui/cn";

export interface EnginePickerProps {
  selected: string | null;
  onPick: (engine: string) => void;
}

export function EnginePicker({ selected, onPick }: EnginePickerProps) {
  return (
    <div className="grid grid-cols-2 gap-3 sm:grid-cols-4" role="list" aria-label="Database engines">
      {engine_catalog.map((e) => (
        <button
          key={e.id}
          type="button"
          role="listitem"
          data-engine={e.id}
          aria-pressed={selected === e.id}
          aria-disabled={!e.selectable}
          disabled={!e.selectable}
          onClick={() => (e.selectable ? onPick(e.id) : undefined)}
          className={cn(
            "flex min-h-[8.5rem] flex-col items-center justify-center gap-2 rounded-lg border bg-card p-4 text-center transition-shadow",
            e.selectable ? "hover:shadow-md" : "cursor-not-allowed opacity-50",
            selected === e.id && "border-primary ring-2 ring-primary",
          )}
        >
          <img src={`/engines/db-${e.id}.png`} alt={e.name} loading="lazy" className="h-10 w-10 object-contain" />
          <span className="text-sm font-medium">{e.name}</span>
          {e.badge ? (
            <span
              className={cn(
                "rounded-full px-2 py-0.5 text-[10px] font-semibold",
                e.badge === "Coming soon" ? "bg-muted text-muted-foreground" : "bg-primary/10 text-primary",
              )}
            >
              {e.badge}
            </span>
          ) : null}
        </button>
      ))}
    </div>
  );
}
