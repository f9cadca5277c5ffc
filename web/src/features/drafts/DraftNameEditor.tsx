import { useEffect, useRef, useState } from "react";

export interface DraftNameEditorProps {
  name: string;
  editing: boolean;
  onEditingChange(editing: boolean): void;
  onRename(name: string): void;
}

export function DraftNameEditor({ name, editing, onEditingChange, onRename }: DraftNameEditorProps) {
  const [value, setValue] = useState(name);
  const input = useRef<HTMLInputElement>(null);
  // Escape must not rename on the blur that ending the edit causes.
  const cancelled = useRef(false);
  useEffect(() => setValue(name), [name]);
  useEffect(() => {
    if (editing) {
      cancelled.current = false;
      input.current?.focus();
      input.current?.select();
    }
  }, [editing]);

  if (!editing) {
    return (
      <button
        type="button"
        title="Click to rename"
        onClick={() => onEditingChange(true)}
        className="min-w-0 truncate text-left font-semibold"
      >
        {name || "Untitled draft"}
      </button>
    );
  }
  const finish = () => {
    if (!cancelled.current && value !== "" && value !== name) onRename(value);
    onEditingChange(false);
  };
  return (
    <input
      ref={input}
      aria-label="Draft name"
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onBlur={finish}
      onKeyDown={(e) => {
        if (e.key === "Enter") input.current?.blur();
        else if (e.key === "Escape") {
          cancelled.current = true;
          setValue(name);
          onEditingChange(false);
        }
      }}
      className="min-w-0 flex-1 rounded border border-input bg-background px-2 py-0.5 text-sm font-semibold"
    />
  );
}
