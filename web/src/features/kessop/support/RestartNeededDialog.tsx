import { Button } from "@/ui/Button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";

export interface RestartNeededDialogProps {
  open: boolean;
  port?: number | null;
  onConfirm: () => void;
  onCancel: () => void;
}

export function RestartNeededDialog({ open, port, onConfirm, onCancel }: RestartNeededDialogProps) {
  return (
    <Dialog open={open} onOpenChange={(o) => (o ? undefined : onCancel())}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Restart needed</DialogTitle>
          <DialogDescription>
            Changing this clears your generated output and stops the preview server
            {port != null ? (
              <>
                {" running on port "}
                <code>{port}</code>
              </>
            ) : null}
            . Continue?
          </DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={onCancel}>
            Cancel
          </Button>
          <Button variant="destructive" onClick={onConfirm}>
            Discard &amp; continue
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
