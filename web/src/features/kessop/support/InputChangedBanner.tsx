import { AlertTriangle, X } from "lucide-react";
import { Button } from "@/ui/Button";

export function InputChangedBanner({ onUndo, onDismiss }: { onUndo: () => void; onDismiss: () => void }) {
  return (
    <div
      className="flex items-center gap-3 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-sm text-amber-900"
      role="status"
    >
      <AlertTriangle className="h-4 w-4 shrink-0" />
      <span className="flex-1">Input changed — generated output cleared. Re-run Generate when ready.</span>
      <Button variant="outline" size="sm" onClick={onUndo}>
        Undo
      </Button>
      <button type="button" aria-label="Dismiss" className="rounded p-1 hover:bg-amber-100" onClick={onDismiss}>
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}
