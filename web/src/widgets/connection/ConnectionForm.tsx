import { AlertCircle, AlertTriangle, Check, Info, Loader2, X } from "lucide-react";
import { useState, type ReactNode } from "react";
import {
  connection_target,
  engine_display_name,
  engine_fields,
  find_engine,
  has_ssl_switch,
  is_system_schema,
  make_insecure_ack,
} from "@/lib/wizard/engine_catalog";
import type { ConnectionStatus, DbConfig, InsecureAck, ValidationRecord } from "@/lib/wizard/wizard_state";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/ui/Card";
import { Checkbox } from "@/ui/Checkbox";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";
import { Input } from "@/ui/Input";
import { Label } from "@/ui/Label";

export interface ConnectionFormProps {
  engine: string;
  dbConfig: DbConfig;
  connectionStatus: ConnectionStatus;
  validation: ValidationRecord | null;
  availableSchemas: string[];
  schemasLoading: boolean;
  selectedSchemas: string[];
  hideSchemas?: boolean;
  insecureAck: InsecureAck | null;
  onConfigChange: (config: DbConfig) => void;
  onValidate: () => void;
  onSchemasChange: (schemas: string[]) => void;
  /** Shown under the schema list: what the last change of the choice did. */
  schemaNote?: ReactNode;
  onAcknowledge: (ack: InsecureAck) => void;
}

export function ConnectionForm(p: ConnectionFormProps) {
  const { engine, dbConfig, connectionStatus: status, validation } = p;
  const insecure = status === "success" && validation?.sslModeUsed === "disable";
  // Each new validation record makes the dialog eligible again.
  const [dismissedFor, setDismissedFor] = useState<ValidationRecord | null | undefined>(undefined);
  const dialogOpen = insecure && !p.insecureAck && dismissedFor !== validation;
  const sslOn = dbConfig.useSsl !== false;
  const set = (field: keyof DbConfig, value: string | boolean) => p.onConfigChange({ ...dbConfig, [field]: value });
  const note = find_engine(engine)?.note;

  return (
    <Card>
      <CardHeader>
        <CardTitle>Database Configuration</CardTitle>
        <CardDescription>Enter connection details for {engine_display_name(engine)}</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        {note ? (
          <div className="flex gap-2 rounded-md border border-blue-200 bg-blue-50 p-3 text-sm text-blue-900">
            <Info className="mt-0.5 h-4 w-4 shrink-0" />
            <span>
              {note.lead}
              <b>{note.bold}</b>
              {note.rest} <code className="rounded bg-blue-100 px-1">{note.code}</code>
            </span>
          </div>
        ) : null}
        <div className="grid gap-4 sm:grid-cols-2">
          {engine_fields(engine).map((f) => (
            <div key={f.field} className="space-y-1.5">
              <Label htmlFor={`db-${f.field}`}>
                {f.label}
                {f.optional ? <span className="font-normal text-muted-foreground"> (optional)</span> : null}
              </Label>
              <Input
                id={`db-${f.field}`}
                name={f.field}
                type={f.secret ? "password" : "text"}
                autoComplete={f.secret ? "off" : undefined}
                placeholder={f.placeholder}
                value={String(dbConfig[f.field] ?? "")}
                onChange={(e) => set(f.field, e.target.value)}
              />
              {f.hint ? <p className="text-xs text-muted-foreground">{f.hint}</p> : null}
            </div>
          ))}
        </div>
        {has_ssl_switch(engine) ? (
          <div className="space-y-2">
            <div className="flex items-start gap-2">
              <Checkbox
                id="db-ssl"
                checked={sslOn}
                onCheckedChange={(c) => set("useSsl", c === true)}
                className="mt-0.5"
              />
              <div>
                <Label htmlFor="db-ssl">
                  Use SSL <span className="font-normal text-muted-foreground">(recommended)</span>
                </Label>
                <p className="text-xs text-muted-foreground">
                  Encrypts the connection between this app and the database server.
                </p>
              </div>
            </div>
            {!sslOn ? (
              <div className="rounded-md border border-amber-300 bg-amber-50 p-2 text-xs text-amber-900">
                <b>Warning:</b> Anyone with network access between you and the database server can read your data in
                plaintext, including credentials. We recommend enabling SSL on the server and re-checking this box.
              </div>
            ) : null}
          </div>
        ) : null}

        <div className="space-y-3 border-t pt-4">
          <div className="flex flex-wrap items-center gap-3">
            <Button variant="outline" disabled={status === "testing"} onClick={p.onValidate}>
              {status === "testing" ? (
                <>
                  <Loader2 className="h-4 w-4 animate-spin" /> Testing...
                </>
              ) : (
                "Validate Connection"
              )}
            </Button>
            {status === "success" ? (
              <span className="flex items-center gap-1 text-sm text-green-700">
                <Check className="h-4 w-4" /> Connection successful
              </span>
            ) : null}
            {status === "error" && !validation?.error ? (
              <span className="flex items-center gap-1 text-sm text-destructive">
                <X className="h-4 w-4" /> Connection failed — check credentials
              </span>
            ) : null}
            {status === "idle" ? (
              <span className="flex items-center gap-1 text-xs text-muted-foreground">
                <AlertCircle className="h-4 w-4" /> Validate your connection before proceeding
              </span>
            ) : null}
          </div>
          {status === "error" && validation?.error ? (
            <div className="flex items-center gap-1 text-sm text-destructive" data-testid="connection-error">
              <X className="h-4 w-4 shrink-0" /> {validation.error}
            </div>
          ) : null}
          {status === "success" && validation ? (
            <div className="rounded-md border bg-muted/40 p-3 text-sm">
              <div className="flex gap-6">
                <span>
                  <span className="text-muted-foreground">Method:</span> {validation.method ?? "—"}
                </span>
                <span>
                  <span className="text-muted-foreground">Latency:</span>{" "}
                  {validation.latencyMs != null ? `${validation.latencyMs} ms` : "—"}
                </span>
              </div>
              {validation.serverInfo ? (
                <div className="mt-2 border-t pt-2 font-mono text-xs text-muted-foreground">
                  {validation.serverInfo}
                </div>
              ) : null}
            </div>
          ) : null}
          {insecure ? (
            <div className="space-y-1 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
              <div className="flex items-center gap-2 font-medium">
                <AlertTriangle className="h-4 w-4" /> This connection is not secure
              </div>
              {p.insecureAck ? (
                <p>You acknowledged the unencrypted-connection risk — this is recorded with the generation.</p>
              ) : (
                <p className="flex flex-wrap items-center gap-2">
                  Acknowledge the unencrypted-connection risk before continuing.
                  <Button size="sm" variant="outline" className="h-7" onClick={() => setDismissedFor(null)}>
                    Review
                  </Button>
                </p>
              )}
              {validation?.sslFallbackError ? (
                <p>
                  The database server does not support encrypted (SSL) connections, so an unencrypted connection was
                  used.
                </p>
              ) : null}
            </div>
          ) : null}
        </div>

        {status === "success" && !p.hideSchemas ? (
          <SchemaSection
            available={p.availableSchemas}
            selected={p.selectedSchemas}
            loading={p.schemasLoading}
            onChange={p.onSchemasChange}
            note={p.schemaNote}
          />
        ) : null}
      </CardContent>
      <Dialog open={dialogOpen} onOpenChange={(o) => (o ? undefined : setDismissedFor(validation))}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle className="flex items-center gap-2">
              <AlertTriangle className="h-5 w-5 text-amber-600" /> This connection is not secure
            </DialogTitle>
            <DialogDescription asChild>
              <div className="space-y-2">
                <p>
                  The connection to <span className="font-mono">{connection_target(dbConfig) || "this database"}</span>{" "}
                  is <b>not encrypted</b>. Data — including your database credentials — travels in plaintext and can be
                  read by anyone with network access between this app and the server.
                </p>
                <p>
                  {sslOn
                    ? "SSL was attempted but the server rejected it, so the connection fell back to plaintext."
                    : "SSL is turned off in the form above. Enable it once the server supports encryption."}
                </p>
                <p className="text-xs">
                  Continuing records your acknowledgement of this risk against the generation's audit trail.
                </p>
              </div>
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setDismissedFor(validation)}>
              Cancel
            </Button>
            <Button onClick={() => p.onAcknowledge(make_insecure_ack(dbConfig, validation?.sslModeUsed, Date.now()))}>
              I understand, continue
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </Card>
  );
}

function SchemaSection({
  available,
  selected,
  loading,
  onChange,
  note,
}: {
  available: string[];
  selected: string[];
  loading: boolean;
  onChange: (s: string[]) => void;
  note: ReactNode;
}) {
  return (
    <div className="space-y-2 border-t pt-4">
      <div className="flex flex-wrap items-center gap-2">
        <Label>Schemas</Label>
        <Badge variant="secondary">
          {loading ? (
            <>
              <Loader2 className="mr-1 h-3 w-3 animate-spin" /> discovering…
            </>
          ) : (
            `${available.length} discovered, ${selected.length} selected`
          )}
        </Badge>
        {!loading && available.length > 1 ? (
          <span className="ml-auto flex gap-1">
            <Button size="sm" variant="ghost" className="h-7" onClick={() => onChange([...available])}>
              Select all
            </Button>
            <Button size="sm" variant="ghost" className="h-7" onClick={() => onChange([])}>
              Clear
            </Button>
          </span>
        ) : null}
      </div>
      {!loading && available.length > 0 ? (
        <div className="max-h-48 overflow-auto rounded-md border" data-testid="schema-list">
          {available.map((s) => {
            const checked = selected.includes(s);
            return (
              <label
                key={s}
                className="flex cursor-pointer items-center gap-2 border-b px-3 py-1.5 last:border-b-0 hover:bg-muted/50"
              >
                <Checkbox
                  checked={checked}
                  aria-label={s}
                  onCheckedChange={(c) =>
                    onChange(c === true ? [...selected.filter((x) => x !== s), s] : selected.filter((x) => x !== s))
                  }
                />
                <span className="font-mono text-sm">{s}</span>
                {is_system_schema(s) ? (
                  <Badge variant="outline" className="text-[10px]">
                    system
                  </Badge>
                ) : null}
              </label>
            );
          })}
        </div>
      ) : null}
      {!loading && available.length === 0 ? (
        <p className="text-sm text-muted-foreground">No schemas returned by the server.</p>
      ) : null}
      {!loading && available.length > 0 && selected.length === 0 ? (
        <p className="text-sm text-amber-700">Pick at least one schema to continue.</p>
      ) : null}
      {note}
    </div>
  );
}
