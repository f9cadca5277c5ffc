import { Check, Download } from "lucide-react";
import { Button } from "@/ui/Button";
import { ArtifactManifestCard, copy_text } from "./ArtifactManifestCard";
import { DeployTargetsCard } from "./DeployTargetsCard";
import { type ManifestRecord, api_type_label, copied_manifest, format_duration, format_size } from "./manifest";

export interface GenerationResultViewProps extends ManifestRecord {
  onDownload: () => void;
  onStartPreview?: () => void;
  startPreviewLabel?: string;
  startPreviewDisabled?: boolean;
  onSendToVelloc: () => void;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function GenerationResultView(props: GenerationResultViewProps) {
  const { onDownload, onStartPreview, startPreviewLabel, startPreviewDisabled, onSendToVelloc, ...m } = props;
  const digest = m.bundleDigest;
  return (
    <div className="space-y-4">
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div className="space-y-1">
          <div className="flex items-center gap-1 text-xs font-medium text-emerald-700">
            <Check className="h-3.5 w-3.5" /> Generated
            {m.durationMs ? ` · ${format_duration(m.durationMs)}` : ""}
          </div>
          <h2 className="text-2xl font-semibold">Your {api_type_label(m.apiType)} API is ready.</h2>
          <p className="text-sm text-muted-foreground">
            Built <code className="font-mono text-foreground">{m.apiName}</code> ·{" "}
            {m.isCustomQuery ? "custom query" : plural(m.tableCount, "table")} · {plural(m.columnsCount, "column")}
            {typeof m.bundleSize === "number" ? ` · ${format_size(m.bundleSize)} universal bundle` : ""}
            {digest ? (
              <>
                {" · sha256:"}
                <b>{digest.slice(0, 6)}</b>…{digest.slice(-5)}
              </>
            ) : null}
          </p>
        </div>
        <div className="flex gap-2">
          <Button variant="outline" onClick={onDownload}>
            <Download className="h-4 w-4" /> Download
          </Button>
          {onStartPreview ? (
            <Button onClick={onStartPreview} disabled={startPreviewDisabled}>
              {startPreviewLabel ?? "Start preview server"}
            </Button>
          ) : null}
        </div>
      </div>
      <div className="grid grid-cols-1 gap-4 lg:grid-cols-[minmax(0,3fr)_minmax(0,2fr)]">
        <ArtifactManifestCard {...m} onCopyJson={() => copy_text(copied_manifest(m), "Manifest copied to clipboard")} />
        <DeployTargetsCard
          supportedTargets={m.supportedTargets}
          incompatibleTargets={m.incompatibleTargets}
          onSendToVelloc={onSendToVelloc}
        />
      </div>
    </div>
  );
}
