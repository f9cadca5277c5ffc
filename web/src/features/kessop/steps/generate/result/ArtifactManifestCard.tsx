import { Copy } from "lucide-react";
import type { ReactNode } from "react";
import { toast } from "sonner";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { Card } from "@/ui/Card";
import { cn } from "@/ui/cn";
import { type ManifestRecord, api_type_label, short_artifact_path } from "./manifest";

/** Copies a value; clipboard failures are not reported. */
export function copy_text(text: string, done: string): void {
  void navigator.clipboard?.writeText(text).then(
    () => toast.success(done),
    () => undefined,
  );
}

function CopyButton({ value, label }: { value: string; label: string }) {
  return (
    <Button
      variant="ghost"
      size="icon"
      className="h-6 w-6 shrink-0"
      aria-label={label}
      onClick={() => copy_text(value, "Copied to clipboard")}
    >
      <Copy className="h-3.5 w-3.5" />
    </Button>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-3 py-1.5">
      <div className="w-28 shrink-0 text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">
        {label}
      </div>
      <div className="flex min-w-0 flex-1 items-center gap-2 truncate font-mono text-sm">{children}</div>
    </div>
  );
}

export type ManifestFields = Omit<ManifestRecord, "durationMs" | "supportedTargets" | "incompatibleTargets"> &
  Partial<Pick<ManifestRecord, "durationMs" | "supportedTargets" | "incompatibleTargets">>;

export function ArtifactManifestCard({ onCopyJson, ...m }: ManifestFields & { onCopyJson?: () => void }) {
  const digest = m.bundleDigest;
  return (
    <Card className="p-4" aria-label="Artifact manifest">
      <div className="mb-2 flex items-center justify-between">
        <div className="font-semibold">Artifact manifest</div>
        {onCopyJson ? (
          <Button variant="outline" size="sm" className="h-7" onClick={onCopyJson}>
            Copy json
          </Button>
        ) : null}
      </div>
      <div className="divide-y">
        <Row label="API name">
          <span className="truncate">{m.apiName}</span>
          <Badge variant="secondary">{api_type_label(m.apiType).toUpperCase()}</Badge>
          {m.dbKind ? <span className="text-muted-foreground"> · {m.dbKind}</span> : null}
        </Row>
        <Row label="Generation ID">
          <span className="truncate">{m.generationId}</span>
          <CopyButton value={m.generationId} label="copy generation id" />
        </Row>
        {digest ? (
          <Row label="Bundle digest">
            <span className="truncate">
              sha256:<b>{digest.slice(0, 6)}</b>
              {digest.slice(6)}
            </span>
            <CopyButton value={digest} label="copy digest" />
          </Row>
        ) : null}
        {m.libVersion ? (
          <Row label="Library">
            cor-python3-lib <Badge variant="outline">v{m.libVersion}</Badge>
          </Row>
        ) : null}
        {m.artifactPath ? (
          <Row label="Artifact">
            <span className="truncate" title={m.artifactPath}>
              {short_artifact_path(m.artifactPath, m.isCloud)}
            </span>
          </Row>
        ) : null}
        <Row label="Mode">
          <span className={cn("h-2 w-2 rounded-full", m.isCloud ? "bg-emerald-500" : "bg-muted-foreground")} />
          {m.isCloud ? "Cloud · bundle uploaded" : "Offline · no cloud bundle uploaded"}
        </Row>
      </div>
    </Card>
  );
}
