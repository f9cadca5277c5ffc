import { Database, Loader2, Lock } from "lucide-react";
import { useEffect, useState } from "react";
import { engine_display_name } from "@/lib/wizard/engine_catalog";
import type { DbConfig } from "@/lib/wizard/wizard_state";
import { Button } from "@/ui/Button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";
import { Input } from "@/ui/Input";
import { Label } from "@/ui/Label";

export interface ReconnectDatabaseDialogProps {
  open: boolean;
  engine: string | null;
  config: Partial<DbConfig>;
  onSubmit: (password: string) => Promise<unknown>;
  onCancel: () => void;
}

/** The label and value pairs of the connection summary, per engine; empty values are left out. */
export function summary_lines(engine: string | null, c: Partial<DbConfig>): [string, string][] {
  let lines: [string, string | undefined][];
  if (engine === "snowflake") {
    lines = [
      ["Account", c.account],
      ["Warehouse", c.warehouse],
      ["Database", c.database],
      ["Schema", c.schema],
      ["Username", c.username],
    ];
  } else if (engine === "dynamodb" || engine === "bigquery") {
    lines = [
      ["Region", c.region],
      ["Database / project", c.database],
      ["Username", c.username],
    ];
  } else {
    const host = c.host && c.port ? `${c.host}:${c.port}` : c.host;
    lines = [
      ["Host", host],
      ["Database", c.database],
      ["Username", c.username],
      ["Port", c.port && !c.host ? c.port : undefined],
    ];
  }
  return lines.filter((l): l is [string, string] => !!l[1]);
}

export function ReconnectDatabaseDialog({ open, engine, config, onSubmit, onCancel }: ReconnectDatabaseDialogProps) {
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (open) setPassword("");
  }, [open]);

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await onSubmit(password);
    } catch {
      // The outcome is reported by the caller.
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(o) => (!o && !busy ? onCancel() : undefined)}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            <Lock className="h-4 w-4" /> Reconnect database
          </DialogTitle>
          <DialogDescription>
            Passwords aren't saved with drafts. Enter the password for this connection to continue.
          </DialogDescription>
        </DialogHeader>
        <div className="rounded-md border bg-muted/40 p-3 text-sm">
          <div className="mb-2 flex items-center gap-2 font-medium">
            <Database className="h-4 w-4" /> {engine_display_name(engine)}
          </div>
          <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1">
            {summary_lines(engine, config).map(([label, value]) => (
              <div key={label} className="contents">
                <dt className="text-muted-foreground">{label}</dt>
                <dd className="truncate font-mono">{value}</dd>
              </div>
            ))}
          </dl>
        </div>
        <form
          className="space-y-2"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <Label htmlFor="reconnect-password">Password</Label>
          <Input
            id="reconnect-password"
            type="password"
            autoFocus
            placeholder="Enter database password"
            autoComplete="current-password"
            disabled={busy}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            // Enter submits even an empty field, which the disabled button would block.
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void submit();
              }
            }}
          />
          <DialogFooter className="pt-2">
            <Button variant="outline" disabled={busy} onClick={onCancel}>
              Cancel
            </Button>
            <Button type="submit" disabled={busy || password === ""}>
              {busy ? (
                <>
                  <Loader2 className="h-4 w-4 animate-spin" /> Connecting…
                </>
              ) : (
                "Connect"
              )}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
