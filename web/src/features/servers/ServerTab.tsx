import { useState } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { backend, type Loose } from "@/backend/client";
import type { Reply } from "@/backend/replies";
import { show_error_toast } from "@/backend/error_toast";
import { open_server, restart_server, show_start_failure, stop_server } from "@/lib/servers/server_actions";
import { has_drifted, is_active } from "@/lib/servers/server_entry";
import { note_started, servers_store, useServers } from "@/lib/servers/servers_store";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { CodeDiffDialog } from "./CodeDiffDialog";
import { load_generation_record } from "./generation_record";
import { first_table, type GenerationRecord } from "./server_text";

async function folder_exists(path: string | null | undefined): Promise<boolean> {
  if (!path) return false;
  try {
    await backend.fs.listDir({ path });
    return true;
  } catch {
    return false;
  }
}

/** The history detail's server tab: the generation's server, started from its own bundle. */
export function ServerTab({ record }: { record: GenerationRecord }) {
  const { servers } = useServers();
  const navigate = useNavigate();
  const [diffOpen, setDiffOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const entry = servers.find((e) => e.generation_id === record.generationId);
  const running = entry !== undefined && is_active(entry);
  const drifted = running && has_drifted(entry);

  const start = async () => {
    setBusy(true);
    try {
      let rec = record;
      if (!(await folder_exists(record.localPath))) {
        toast.info("Regenerating before starting…");
        try {
          const reply: Loose<Reply<"history.regenerate">> | null = await backend.history.regenerate({
            generationId: record.generationId,
          });
          const id = typeof reply?.new_generation_id === "string" ? reply.new_generation_id : "";
          if (!id) throw new Error("internal");
          rec = await load_generation_record(id);
          void navigate(`/history/${encodeURIComponent(id)}`, { replace: true });
        } catch (e) {
          show_error_toast(e, "Regeneration failed");
          return;
        }
      }
      try {
        note_started(
          await backend.servers.start({
            tableName: first_table(rec) ?? "resource",
            apiType: rec.generatorType,
            // The open connection: the record keeps no password, so it cannot stand for it.
            dbConfig: {},
            generationId: rec.generationId,
            displayName: rec.displayName ?? undefined,
          }),
        );
      } catch (e) {
        show_start_failure(e);
      }
      void servers_store.getState().refresh();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="space-y-3 text-sm" data-testid="server-tab">
      <div className="flex flex-wrap items-center gap-2">
        {running ? (
          <Badge variant="outline" className="text-emerald-700">
            ● Running on port {entry.port ?? "—"}
          </Badge>
        ) : (
          <Badge variant="outline" className="text-muted-foreground">
            ○ Stopped
          </Badge>
        )}
        {drifted ? <Badge className="bg-amber-100 text-amber-800">Code drifted since start</Badge> : null}
      </div>
      {drifted ? (
        <div className="flex items-center gap-3 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-amber-800">
          Code customized since this server started.
          <Button size="sm" variant="outline" onClick={() => setDiffOpen(true)}>
            View diff
          </Button>
        </div>
      ) : null}
      <div className="flex flex-wrap gap-2">
        {running ? (
          <>
            <Button size="sm" onClick={() => open_server(entry)}>
              ↗ Open
            </Button>
            <Button size="sm" variant="outline" onClick={() => void restart_server(entry)}>
              ⟳ Restart
            </Button>
            <Button size="sm" variant="destructive" onClick={() => void stop_server(entry)}>
              ⏹ Stop
            </Button>
          </>
        ) : (
          <Button size="sm" disabled={busy} onClick={() => void start()}>
            ▶ Start preview
          </Button>
        )}
      </div>
      {running ? (
        <div className="space-y-1">
          <div>
            PID: <code>{entry.pid ?? "—"}</code>
          </div>
          <div>
            Mode: <Badge variant="outline">{entry.exposure_mode ?? "local"}</Badge>
          </div>
          {entry.lan_ip ? (
            <div>
              LAN IP: <code>{entry.lan_ip}</code>
            </div>
          ) : null}
        </div>
      ) : null}
      <CodeDiffDialog generationId={record.generationId} open={diffOpen} onClose={() => setDiffOpen(false)} />
    </div>
  );
}
