import { useEffect, useState } from "react";
import { Button } from "@/ui/Button";
import { Checkbox } from "@/ui/Checkbox";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";

/**
 * The connection's TLS switch. The backend's connect takes no certificate files, so none are
 * offered here: a chosen file that is never used would only mislead.
 */
export function TlsDialog({
  open,
  enabled,
  onOpenChange,
  onApply,
}: {
  open: boolean;
  enabled: boolean;
  onOpenChange: (open: boolean) => void;
  onApply: (enabled: boolean) => void;
}) {
  const [copy, setCopy] = useState(enabled);
  useEffect(() => setCopy(enabled), [enabled, open]);
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>TLS / mTLS configuration</DialogTitle>
          <DialogDescription>The server's certificate is checked against the system's trusted roots.</DialogDescription>
        </DialogHeader>
        <label className="flex items-center gap-2 text-sm">
          <Checkbox checked={copy} onCheckedChange={(v) => setCopy(v === true)} /> Use TLS
        </label>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button
            onClick={() => {
              onApply(copy);
              onOpenChange(false);
            }}
          >
            Apply
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
