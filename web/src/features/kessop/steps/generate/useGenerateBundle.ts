// The generation run and the background reads of its archive and files.
import { useCallback, useEffect, useRef } from "react";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import type { GenerationResult } from "@/lib/wizard/wizard_state";
import type { GenerateStepProps } from "../../wizard_flow";

/** Column names of a one-row preview: items are names or objects with a name. */
export function preview_column_names(reply: unknown): string[] {
  const columns = (reply as { columns?: unknown } | null)?.columns;
  if (!Array.isArray(columns)) return [];
  return columns
    .map((c) => (typeof c === "string" ? c : (c as { name?: unknown } | null)?.name))
    .filter((n): n is string => typeof n === "string");
}

const NO_PREVIEW_COLUMNS = "Preview returned no columns. Run the query in a SQL client first to make sure it's valid.";

/** Where the bundle's files are read from: the sources first, else the archive. */
export const files_path = (result: GenerationResult | null): string | undefined =>
  (typeof result?.source_path === "string" && result.source_path) ||
  (typeof result?.artifact_path === "string" && result.artifact_path) ||
  undefined;

type Props = Pick<GenerateStepProps, "setState" | "setGeneration" | "generationRequest" | "ensureConnected">;

export function useGenerateBundle({ setState, setGeneration, generationRequest, ensureConnected }: Props) {
  // Answers of an older run are dropped once a newer one has started.
  const run_id = useRef(0);
  return useCallback(async () => {
    if (!ensureConnected()) return;
    const { request, problems } = generationRequest();
    if (problems.length > 0) {
      toast.error("Fix these before generating", { description: problems.join("\n") });
      return;
    }
    const id = ++run_id.current;
    const started = performance.now();
    setGeneration((g) => ({
      ...g,
      generating: true,
      durationMs: null,
      files: [],
      artifactBytes: null,
      lastReadPath: null,
    }));
    try {
      // A custom query's columns are what its one-row preview answers.
      if (request.custom_query !== undefined) {
        request.selected_columns = preview_column_names(await backend.db.previewQuery(request.custom_query, 1));
        if (request.selected_columns.length === 0) throw new Error(NO_PREVIEW_COLUMNS);
      }
      const reply: GenerationResult = { ...(await backend.gen.generate(request)) };
      setState({ result: reply, generated: true });
      const path = reply?.artifact_path;
      if (typeof path === "string" && path !== "") {
        backend.gen.readArtifactZip(path).then(
          (bytes) => id === run_id.current && setGeneration((g) => ({ ...g, artifactBytes: bytes })),
          (e) => console.warn("Failed to read artifact zip:", e),
        );
      }
    } catch (e) {
      show_error_toast(e, "Generation failed");
    } finally {
      setGeneration((g) => ({ ...g, generating: false, durationMs: performance.now() - started }));
    }
  }, [generationRequest, ensureConnected, setState, setGeneration]);
}

type FileProps = Pick<GenerateStepProps, "state" | "generation" | "setGeneration">;

/** Reads the bundle's file list whenever a new result stands; a superseded answer is dropped. */
export function useBundleFiles({ state, generation, setGeneration }: FileProps) {
  const path = state.generated ? files_path(state.result) : undefined;
  const { lastReadPath } = generation;
  const token = useRef(0);
  const shown = useRef({ result: state.result, generated: state.generated });
  // Declared first: a new result invalidates the read in flight before the next one starts. Showing
  // the step again is no change, so a read begun before it still lands.
  useEffect(() => {
    if (shown.current.result === state.result && shown.current.generated === state.generated) return;
    shown.current = { result: state.result, generated: state.generated };
    token.current++;
    setGeneration((g) => (g.filesLoading ? { ...g, filesLoading: false } : g));
  }, [state.result, state.generated, setGeneration]);
  useEffect(() => {
    if (path === undefined || path === lastReadPath) return;
    const mine = ++token.current;
    setGeneration((g) => ({ ...g, lastReadPath: path, filesLoading: true }));
    backend.velloc.readArtifactFiles(path).then(
      (files) => {
        if (mine === token.current) {
          setGeneration((g) => ({ ...g, files: Array.isArray(files) ? files : [], filesLoading: false }));
        }
      },
      (e) => {
        console.warn("readArtifactFiles failed:", e);
        if (mine === token.current) setGeneration((g) => ({ ...g, files: [], filesLoading: false }));
      },
    );
  }, [path, lastReadPath, setGeneration]);
}
