import type { ReactNode } from "react";
import { Button } from "@/ui/Button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";
import { hash6, type ConflictAction, type ConflictReply } from "./preview_values";

export interface RunningServerConflictDialogProps {
  result: ConflictReply | null;
  onAction(action: ConflictAction): void;
  onClose(): void;
}

interface Form {
  title: string;
  text: ReactNode;
  buttons: [string, ConflictAction, "outline" | "default" | "destructive"][];
}

function form_of(r: ConflictReply): Form | null {
  const name = <b>{r.display_name}</b>;
  switch (r.match) {
    case "silent_attach":
      return {
        title: "Server already running",
        text: (
          <>
            {name} is already running on port {r.port}.
          </>
        ),
        buttons: [
          ["Cancel", "cancel", "outline"],
          ["Open running server", "open", "default"],
        ],
      };
    case "drift":
      return {
        title: "Code customized since start",
        text: (
          <>
            {name} is running, but the generated code on disk has changed since it started (hash{" "}
            <code>{hash6(r.start_hash)}</code> → <code>{hash6(r.current_hash)}</code>). Regenerating will discard those
            changes to <code>generated/</code>. Files in <code>user_code/</code> are preserved.
          </>
        ),
        buttons: [
          ["Cancel", "cancel", "outline"],
          ["Open running server", "open", "outline"],
          ["Stop & regenerate", "stop_and_regenerate", "destructive"],
        ],
      };
    case "different_inputs":
      return {
        title: "A server is running with different inputs",
        text: (
          <>
            {name} is running on port {r.port} with a different config.
          </>
        ),
        buttons: [
          ["Keep it and cancel", "cancel", "outline"],
          ["Stop it and regenerate", "stop_and_regenerate", "destructive"],
        ],
      };
    default:
      return null;
  }
}

export function RunningServerConflictDialog({ result, onAction, onClose }: RunningServerConflictDialogProps) {
  const form = result ? form_of(result) : null;
  return (
    <Dialog open={form !== null} onOpenChange={(open) => !open && onClose()}>
      {form ? (
        <DialogContent>
          <DialogHeader>
            <DialogTitle>{form.title}</DialogTitle>
            <DialogDescription asChild>
              <div>{form.text}</div>
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            {form.buttons.map(([label, action, variant]) => (
              <Button key={action} variant={variant} onClick={() => onAction(action)}>
                {label}
              </Button>
            ))}
          </DialogFooter>
        </DialogContent>
      ) : null}
    </Dialog>
  );
}
