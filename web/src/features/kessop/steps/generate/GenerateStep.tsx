import { FileText, Loader2, TriangleAlert } from "lucide-react";
import { type ReactNode, useEffect } from "react";
import { toast } from "sonner";
import { default_api_type } from "@/lib/api_styles";
import { engine_display_name } from "@/lib/wizard/engine_catalog";
import { Badge } from "@/ui/Badge";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/ui/Card";
import { cn } from "@/ui/cn";
import { Input } from "@/ui/Input";
import { Label } from "@/ui/Label";
import { useBundleFiles, useGenerateBundle } from "./useGenerateBundle";
import { GenerationResultView } from "./result/GenerationResultView";
import { api_type_label, manifest_from_result } from "./result/manifest";
import { Notice } from "../security/Notice";
import type { GenerateStepProps } from "../../wizard_flow";

const LANGUAGE_LABELS: Record<string, string> = { go: "Go", python: "Python" };

function SummaryRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between border-b py-2 text-sm last:border-b-0">
      <span className="text-muted-foreground">{label}</span>
      <span>{children}</span>
    </div>
  );
}

function file_path(record: unknown): string {
  const r = record as { path?: unknown; name?: unknown } | null;
  return typeof r?.path === "string" ? r.path : typeof r?.name === "string" ? r.name : "";
}

export function GenerateStep(props: GenerateStepProps) {
  const { state, generation, registerGenerate, goToStep } = props;
  const run = useGenerateBundle(props);
  useBundleFiles(props);
  useEffect(() => {
    registerGenerate(run);
    return () => registerGenerate(null);
  }, [registerGenerate, run]);

  const several = state.selectedTables.length > 1;
  const label = api_type_label(state.selectedApiType ?? default_api_type);
  const shown = state.generated && state.result !== null;
  const problems = shown ? [] : props.generationRequest().problems;

  if (shown) {
    const manifest = manifest_from_result({
      result: state.result ?? {},
      bundleName: state.bundleName,
      apiType: state.selectedApiType,
      engine: state.selectedDb,
      tableCount: state.selectedTables.length,
      isCustomQuery: state.tableMode === "query",
      durationMs: generation.durationMs ?? undefined,
    });
    const files = generation.files.map(file_path).filter((p) => p !== "");
    return (
      <Card className="border-0 bg-transparent shadow-none">
        <CardContent className="space-y-4 p-0">
          <GenerationResultView
            {...manifest}
            onDownload={() =>
              toast.info(`Download the artifact zip from your local filesystem: ${manifest.artifactPath ?? "—"}`)
            }
            onStartPreview={() => goToStep?.("preview")}
            startPreviewLabel="Next: Preview →"
            onSendToVelloc={() => goToStep?.("publish")}
          />
          <Card className="p-4" aria-label="Bundle files">
            <div className="mb-2 flex items-center gap-2 font-semibold">
              <FileText className="h-4 w-4" /> Bundle files
            </div>
            {generation.filesLoading ? (
              <p className="text-sm text-muted-foreground">Loading bundle files…</p>
            ) : files.length === 0 ? (
              <p className="text-sm text-muted-foreground">The bundle&apos;s files could not be read.</p>
            ) : (
              <ul className="grid gap-1 font-mono text-sm sm:grid-cols-2" data-bundle-files>
                {files.map((f) => (
                  <li key={f}>{f}</li>
                ))}
              </ul>
            )}
          </Card>
        </CardContent>
      </Card>
    );
  }

  const description = several
    ? `Generate ${label} bundle "${state.bundleName}" — ${state.selectedTables.length} tables`
    : `Generate ${label} API for ${state.selectedTables[0] ?? "table"}`;
  const cfg = state.dbConfig;

  return (
    <Card>
      <CardHeader>
        <CardTitle>Ready to Generate</CardTitle>
        <CardDescription>{description}</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        {generation.generating ? (
          <div className="flex flex-col items-center gap-3 py-10">
            <Loader2 className="h-10 w-10 animate-spin text-primary" />
            <span>Generating API code...</span>
          </div>
        ) : (
          <div>
            <SummaryRow label="Database">
              <Badge variant="secondary">{engine_display_name(state.selectedDb)}</Badge>
            </SummaryRow>
            <SummaryRow label="Host">
              <span className="font-mono">{cfg.host || cfg.region || "—"}</span>
            </SummaryRow>
            <SummaryRow label="Data Source">
              {state.tableMode === "query" ? "Custom query" : `${state.selectedTables.length} table(s)`}
            </SummaryRow>
            {several ? (
              <div className="space-y-1 border-b py-3">
                <Label htmlFor="bundle-name">Bundle name</Label>
                <Input
                  id="bundle-name"
                  className={cn("font-mono")}
                  placeholder="api_<auto>"
                  value={state.bundleName}
                  onChange={(e) => props.onBundleNameChange(e.target.value)}
                />
                <p className="text-xs text-muted-foreground">Auto-named from selection. Edit to use your own name.</p>
              </div>
            ) : null}
            <SummaryRow label="API Type">
              <Badge>{label}</Badge>
            </SummaryRow>
            <SummaryRow label="Language">
              <Badge variant="outline">{LANGUAGE_LABELS[state.selectedLanguage] ?? state.selectedLanguage}</Badge>
            </SummaryRow>
          </div>
        )}
        {problems.length > 0 && !generation.generating ? (
          <Notice tone="warning" icon={<TriangleAlert className="h-4 w-4" />} role="alert">
            <p className="font-medium">Fix these before generating:</p>
            <ul className="list-disc pl-5">
              {problems.map((p) => (
                <li key={p}>{p}</li>
              ))}
            </ul>
          </Notice>
        ) : null}
      </CardContent>
    </Card>
  );
}
