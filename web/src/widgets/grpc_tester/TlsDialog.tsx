import { useEffect, useState } from "react";
import { dialog } from "@/backend/shell";
import { Button } from "@/ui/Button";
import { Checkbox } from "@/ui/Checkbox";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";
import type { TlsFiles } from "./tester_store";

export interface TlsSettings {
  enabled: boolean;
  files: TlsFiles;
}

const ROWS: { key: keyof TlsFiles; label: string; title: string }[] = [
  { key: "ca_cert_path", label: "CA cert (optional)", title: "Select CA cert" },
  { key: "client_cert_path", label: "Client cert (mTLS)", title: "Select client cert" },
  { key: "client_key_path", label: "Client key (mTLS)", title: "Select client key" },
];

/** A path from the native dialog; anything but one text means nothing was chosen. */
async function pick(title: string): Promise<string | null> {
  try {
    const chosen = await dialog.open({ title, multiple: false, directory: false });
    return typeof chosen === "string" && chosen !== "" ? chosen : null;
  } catch {
    return null;
  }
}

/**
 * The connection's TLS settings. Only the chosen paths are kept: the sidecar reads the files when
 * it connects, and holds the key for that connection alone.
 */
export function TlsDialog({
  open,
  value,
  onOpenChange,
  onApply,
}: {
  open: boolean;
  value: TlsSettings;
  onOpenChange: (open: boolean) => void;
  onApply: (value: TlsSettings) => void;
}) {
  const [copy, setCopy] = useState(value);
  useEffect(() => setCopy(value), [value, open]);
  const setFile = (key: keyof TlsFiles, path: string | null) =>
    setCopy((c) => {
      const files = { ...c.files };
      if (path) files[key] = path;
      else delete files[key];
      return { ...c, files };
    });
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>TLS / mTLS configuration</DialogTitle>
          <DialogDescription>
            Without a CA cert the server's certificate is checked against the system's trusted roots.
          </DialogDescription>
        </DialogHeader>
        <label className="flex items-center gap-2 text-sm">
          <Checkbox checked={copy.enabled} onCheckedChange={(v) => setCopy((c) => ({ ...c, enabled: v === true }))} />{" "}
          Use TLS
        </label>
        {copy.enabled ? (
          <div className="space-y-3">
            {ROWS.map(({ key, label, title }) => {
              const path = copy.files[key];
              return (
                <div key={key} className="space-y-1" data-testid={`tls-${key}`}>
                  <div className="flex flex-wrap items-center gap-2">
                    <span className="text-sm font-medium">{label}</span>
                    <Button
                      size="sm"
                      variant="outline"
                      onClick={async () => {
                        const chosen = await pick(title);
                        if (chosen) setFile(key, chosen);
                      }}
                    >
                      {path ? "Change" : "Pick file"}
                    </Button>
                    {path ? (
                      <Button size="sm" variant="ghost" onClick={() => setFile(key, null)}>
                        Clear
                      </Button>
                    ) : null}
                  </div>
                  {path ? <p className="break-all font-mono text-xs text-muted-foreground">{path}</p> : null}
                </div>
              );
            })}
            <p className="text-xs text-muted-foreground">
              Client keys are held in memory for this connection only and never persisted.
            </p>
          </div>
        ) : null}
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
