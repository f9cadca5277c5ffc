import Editor, { type OnMount } from "@monaco-editor/react";
import { jsonDefaults } from "./monaco";

export interface MonacoJsonEditorProps {
  value: string;
  onChange?: (text: string) => void;
  height?: number;
  schema?: unknown;
  readOnly?: boolean;
}

export const SCHEMA_URI = "inmemory://request-schema.json";

export function MonacoJsonEditor({ value, onChange, height = 240, schema, readOnly = false }: MonacoJsonEditorProps) {
  const mount: OnMount = () => {
    if (schema) {
      jsonDefaults.setDiagnosticsOptions({
        validate: true,
        allowComments: false,
        schemas: [{ uri: SCHEMA_URI, fileMatch: ["*"], schema }],
      });
    }
  };
  return (
    <Editor
      height={height}
      language="json"
      value={value}
      onChange={(text) => onChange?.(text ?? "")}
      onMount={mount}
      loading={<span className="text-sm text-muted-foreground">Loading editor…</span>}
      // automaticLayout: the editor follows its box when the window narrows, instead of keeping
      // the width it was opened with and running out of its card.
      options={{
        wordWrap: "on",
        scrollBeyondLastLine: false,
        minimap: { enabled: false },
        fontSize: 13,
        lineHeight: 19,
        automaticLayout: true,
        readOnly,
      }}
    />
  );
}

export default MonacoJsonEditor;
