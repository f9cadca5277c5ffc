// The generation run and the background reads of its archive and files.
import { useCallback, useEffect, useRef } from "react";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import type { GenerationResult, WizardState } from "@/lib/wizard/wizard_state";
import { field_mapping_for_generation } from "../field_mapping/field_mapping";
import type { GenerateStepProps } from "../../wizard_flow";
import {
  NO_PREVIEW_COLUMNS,
  type RequestInputs,
  build_generation_request,
  generation_problems,
  preview_column_names,
} from "./generation_request";

export function request_inputs(s: WizardState, available: GenerateStepProps["availableTables"]): RequestInputs {
  return {
    apiType: s.selectedApiType ?? "",
    tableMode: s.tableMode,
    customQuery: s.customQuery,
    selectedTables: s.selectedTables,
    selectedColumnsByTable: s.selectedColumnsByTable,
    bundleName: s.bundleName,
    mcpConfig: s.mcpConfig,
    abacPolicy: s.abacPolicy,
    availableTables: available,
    fieldMapping: field_mapping_for_generation(s.selectedTables, s.fieldMappingByTable),
  };
}

/** Where the bundle's files are read from: the sources first, else the archive. */
export const files_path = (result: GenerationResult | null): string | undefined =>
  (typeof result?.source_path === "string" && result.source_path) ||
  (typeof result?.artifact_path === "string" && result.artifact_path) ||
  undefined;

type Props = Pick<GenerateStepProps, "state" | "setState" | "setGeneration" | "availableTables" | "ensureConnected">;

export function useGenerateBundle({ state, setState, setGeneration, availableTables, ensureConnected }: Props) {
  // Answers of an older run are dropped once a newer one has started.
  const run_id = useRef(0);
  return useCallback(async () => {
    if (!ensureConnected()) return;
    const inputs = request_inputs(state, availableTables);
    const problems = generation_problems(inputs);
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
      let columns: string[] = [];
      if (inputs.tableMode === "query") {
        columns = preview_column_names(await backend.db.previewQuery(inputs.customQuery, 1));
        if (columns.length === 0) throw new Error(NO_PREVIEW_COLUMNS);
      }
      const reply: GenerationResult = { ...(await backend.gen.generate(build_generation_request(inputs, columns))) };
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
  }, [state, availableTables, ensureConnected, setState, setGeneration]);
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
