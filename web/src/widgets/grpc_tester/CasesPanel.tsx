import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { download_text } from "@/lib/download";
import { Button } from "@/ui/Button";
import { Input } from "@/ui/Input";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/ui/Tabs";
import {
  add_case,
  delete_case,
  export_cases,
  import_cases,
  list_cases,
  list_recent_calls,
  type RecentCall,
  type SavedCase,
} from "./case_store";
import { request_text } from "./grpc_helpers";
import type { TesterStore } from "./tester_store";

function parsed_or_empty(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

/** Cases grouped by folder, groups in the order their first case appears. */
function by_folder(cases: SavedCase[]): [string, SavedCase[]][] {
  const groups = new Map<string, SavedCase[]>();
  for (const c of cases) {
    const folder = c.folder ?? "(no folder)";
    if (!groups.has(folder)) groups.set(folder, []);
    groups.get(folder)!.push(c);
  }
  return [...groups];
}

export function CasesPanel({
  store,
  version,
  onChanged,
}: {
  store: TesterStore;
  version: number;
  onChanged: () => void;
}) {
  const { selectedMethod, set } = useStore(store);
  const [recent, setRecent] = useState<RecentCall[]>([]);
  const [saved, setSaved] = useState<SavedCase[]>([]);
  const [name, setName] = useState("");
  const [folder, setFolder] = useState("");
  const fileInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let alive = true;
    Promise.all([list_recent_calls(), list_cases()]).then(
      ([r, c]) => {
        if (!alive) return;
        setRecent(r);
        setSaved(c);
      },
      (e: unknown) => console.warn("case store unavailable:", e),
    );
    return () => {
      alive = false;
    };
  }, [version]);

  const save = async () => {
    const s = store.getState();
    if (!name || !s.selectedMethod) return;
    const now = Date.now();
    await add_case({
      schema_version: 1,
      name,
      ...(folder ? { folder } : {}),
      target_url: s.targetUrl,
      tls_enabled: s.tlsEnabled,
      method: s.selectedMethod,
      request_json: parsed_or_empty(s.requestJson),
      metadata: s.metadata,
      deadline_ms: s.deadlineMs,
      created_at: now,
      updated_at: now,
    });
    setName("");
    onChanged();
  };

  const load = (c: SavedCase) =>
    set({
      targetUrl: c.target_url,
      tlsEnabled: c.tls_enabled,
      tlsFiles: {},
      selectedMethod: c.method,
      requestJson: request_text(c.request_json),
      metadata: c.metadata,
      deadlineMs: c.deadline_ms,
    });

  const importFile = async (file: File) => {
    try {
      const n = await import_cases(await file.text());
      window.alert(`Imported ${n} case(s).`);
      onChanged();
    } catch (e) {
      window.alert(`Import failed: ${e instanceof Error ? e.message : String(e)}`);
    }
  };

  return (
    <Tabs defaultValue="recent">
      <TabsList>
        <TabsTrigger value="recent">Recent ({recent.length})</TabsTrigger>
        <TabsTrigger value="saved">Saved ({saved.length})</TabsTrigger>
      </TabsList>
      <TabsContent value="recent" className="space-y-1">
        {recent.length === 0 ? <p className="text-sm text-muted-foreground">No recent calls.</p> : null}
        {recent.map((r) => (
          <button
            key={r.id}
            type="button"
            className="block w-full rounded px-2 py-1 text-left hover:bg-muted focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
            onClick={() =>
              set({ targetUrl: r.target_url, selectedMethod: r.method, requestJson: request_text(r.request_json) })
            }
          >
            <span className="block truncate font-mono text-xs">{r.method}</span>
            <span className="text-xs text-muted-foreground">
              {r.outcome_status} · {r.duration_ms}ms
            </span>
          </button>
        ))}
      </TabsContent>
      <TabsContent value="saved" className="space-y-2">
        <Input
          className="h-8"
          placeholder="case name"
          aria-label="Case name"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
        <Input
          className="h-8"
          placeholder="folder (optional)"
          aria-label="Case folder"
          value={folder}
          onChange={(e) => setFolder(e.target.value)}
        />
        <div className="flex flex-wrap gap-1">
          <Button size="sm" disabled={!name || !selectedMethod} onClick={() => void save()}>
            Save current
          </Button>
          <Button
            size="sm"
            variant="outline"
            onClick={() =>
              void export_cases().then((text) => download_text(`grpc-tester-cases-${Date.now()}.json`, text))
            }
          >
            Export
          </Button>
          <Button size="sm" variant="outline" onClick={() => fileInput.current?.click()}>
            Import
          </Button>
          <input
            ref={fileInput}
            type="file"
            accept="application/json"
            className="hidden"
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = "";
              if (file) void importFile(file);
            }}
          />
        </div>
        {saved.length === 0 ? <p className="text-sm text-muted-foreground">No saved cases.</p> : null}
        {by_folder(saved).map(([group, cases]) => (
          <details key={group} open>
            <summary className="cursor-pointer text-xs font-semibold">{group}</summary>
            {cases.map((c) => (
              <div key={c.id} className="flex items-center gap-1">
                <button
                  type="button"
                  className="flex-1 truncate rounded px-2 py-1 text-left font-mono text-xs hover:bg-muted"
                  onClick={() => load(c)}
                >
                  {c.name}
                </button>
                <Button
                  variant="ghost"
                  size="sm"
                  aria-label={`Delete ${c.name}`}
                  onClick={() => void delete_case(c.id!).then(onChanged)}
                >
                  ×
                </Button>
              </div>
            ))}
          </details>
        ))}
      </TabsContent>
    </Tabs>
  );
}
