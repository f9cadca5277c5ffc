import { File, Folder } from "lucide-react";
import { useEffect, useState } from "react";
import { backend } from "@/backend/client";
import { cn } from "@/ui/cn";
import { content_of, entries_of, message_of, type DirEntry } from "./panel_helpers";

export interface CodeRecord {
  generationId?: string;
  localPath: string | null;
}

/** One folder's entries, listed when the folder is first opened (links could make a full walk endless). */
function FolderEntries({
  path,
  chosen,
  onChoose,
}: {
  path: string;
  chosen: string | null;
  onChoose: (p: string) => void;
}) {
  const [entries, setEntries] = useState<DirEntry[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let current = true;
    backend.fs.listDir({ path }).then(
      (r) => current && setEntries(entries_of(r)),
      () => current && (setFailed(true), setEntries([])),
    );
    return () => {
      current = false;
    };
  }, [path]);
  if (entries === null) return <p className="pl-4 text-xs text-muted-foreground">…</p>;
  if (failed) return <p className="pl-4 text-xs text-muted-foreground">(not readable)</p>;
  return (
    <ul className="pl-3">
      {entries.map((e) => (
        <li key={e.path}>
          {e.is_dir ? (
            <FolderNode entry={e} chosen={chosen} onChoose={onChoose} />
          ) : (
            <FileButton entry={e} chosen={chosen} onChoose={onChoose} />
          )}
        </li>
      ))}
    </ul>
  );
}

interface NodeProps {
  entry: DirEntry;
  chosen: string | null;
  onChoose: (p: string) => void;
}

function FolderNode({ entry, chosen, onChoose }: NodeProps) {
  const [open, setOpen] = useState(false);
  return (
    <details open={open} onToggle={(e) => setOpen((e.target as HTMLDetailsElement).open)}>
      <summary className="flex cursor-pointer items-center gap-1 text-sm">
        <Folder className="h-3.5 w-3.5 text-muted-foreground" aria-hidden />
        {entry.name}/
      </summary>
      {open ? <FolderEntries path={entry.path} chosen={chosen} onChoose={onChoose} /> : null}
    </details>
  );
}

function FileButton({ entry, chosen, onChoose }: NodeProps) {
  return (
    <button
      type="button"
      onClick={() => onChoose(entry.path)}
      className={cn(
        "flex w-full items-center gap-1 rounded px-1 text-left text-sm hover:bg-muted focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
        chosen === entry.path && "bg-primary text-primary-foreground hover:bg-primary",
      )}
    >
      <File className="h-3.5 w-3.5" aria-hidden />
      {entry.name}
    </button>
  );
}

export function CodeBrowser({ record }: { record: CodeRecord }) {
  const [top, setTop] = useState<{ entries: DirEntry[] } | { error: string } | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [text, setText] = useState("");
  const root = record.localPath;

  useEffect(() => {
    let current = true;
    setTop(null);
    if (!root) return;
    backend.fs.listDir({ path: root }).then(
      (r) => current && setTop({ entries: entries_of(r) }),
      (e: unknown) => current && setTop({ error: message_of(e) }),
    );
    return () => {
      current = false;
    };
  }, [root]);

  useEffect(() => {
    let current = true;
    setText("");
    if (!chosen) return;
    backend.fs.readTextFile({ path: chosen }).then(
      (r) => current && setText(content_of(r)),
      (e: unknown) => current && setText(`Error: ${message_of(e)}`),
    );
    return () => {
      current = false;
    };
  }, [chosen]);

  if (!root) return <p className="text-sm text-destructive">No on-disk path for this generation</p>;
  if (top && "error" in top) return <p className="text-sm text-destructive">{top.error}</p>;
  return (
    <div className="grid min-h-0 grid-cols-[16rem_1fr] gap-4" data-testid="code-browser">
      <div className="min-h-0 overflow-auto">
        {top ? (
          <ul>
            {top.entries.map((e) => (
              <li key={e.path}>
                {e.is_dir ? (
                  <FolderNode entry={e} chosen={chosen} onChoose={setChosen} />
                ) : (
                  <FileButton entry={e} chosen={chosen} onChoose={setChosen} />
                )}
              </li>
            ))}
          </ul>
        ) : (
          <p className="text-sm text-muted-foreground">…</p>
        )}
      </div>
      <pre className="min-h-0 overflow-auto rounded border bg-muted/40 p-3 font-mono text-xs">
        {text || "Select a file"}
      </pre>
    </div>
  );
}
