import { AlertTriangle, ChevronRight } from "lucide-react";
import { useState } from "react";
import { open_server, restart_server, stop_server } from "@/lib/servers/server_actions";
import { entry_id, has_drifted, is_active, type ServerEntry } from "@/lib/servers/server_entry";
import { useServers } from "@/lib/servers/servers_store";
import { Button } from "@/ui/Button";
import { cn } from "@/ui/cn";
import { PageLayout } from "@/ui/PageLayout";
import { format_uptime, server_api_type, server_title } from "./server_text";
import { ServerDetail } from "./ServerDetail";

export interface ServerRowProps {
  server: ServerEntry;
  expanded: boolean;
  onToggle(): void;
}

export function ServerRow({ server, expanded, onToggle }: ServerRowProps) {
  const active = is_active(server);
  const mode = server.exposure_mode === "lan" ? "lan" : (server.exposure_mode ?? "local");
  const type = server_api_type(server);
  return (
    <button
      type="button"
      aria-expanded={expanded}
      onClick={onToggle}
      className="flex w-full items-center gap-3 px-4 py-3 text-left text-sm hover:bg-muted/50"
      data-testid="server-row"
    >
      <ChevronRight className={cn("h-4 w-4 shrink-0 transition-transform", expanded && "rotate-90")} />
      <span
        className={cn(
          "h-2.5 w-2.5 shrink-0 rounded-full",
          active ? "bg-emerald-500 shadow-[0_0_6px_theme(colors.emerald.400)]" : "bg-gray-400",
        )}
      />
      <span className="min-w-0 flex-1 truncate font-semibold">
        {server_title(server)}
        {!active && server.stop_reason ? (
          <span className="ml-2 text-xs font-normal text-amber-700" data-testid="server-stop-reason">
            {`Could not come back: ${server.stop_reason}`}
          </span>
        ) : null}
      </span>
      {type ? (
        <span
          className="shrink-0 rounded border bg-muted px-1.5 py-0.5 font-mono text-[11px] font-semibold"
          data-testid="server-type"
        >
          {type}
        </span>
      ) : null}
      {has_drifted(server) ? (
        <span className="inline-flex items-center gap-1 rounded-full bg-amber-100 px-2 py-0.5 text-xs font-medium text-amber-800">
          <AlertTriangle className="h-3 w-3" /> Drifted
        </span>
      ) : null}
      <span className="w-16 shrink-0 font-mono text-xs text-muted-foreground">
        {active && typeof server.port === "number" ? `:${server.port}` : "—"}
      </span>
      <span className="w-20 shrink-0 text-xs text-muted-foreground">
        {active ? `up ${format_uptime(server.uptime_s)}` : "stopped"}
      </span>
      <span
        className={cn(
          "rounded-full border px-2 py-0.5 text-xs",
          mode === "lan" ? "border-emerald-300 bg-emerald-50 text-emerald-800" : "text-muted-foreground",
        )}
      >
        {mode}
      </span>
    </button>
  );
}

export function ServersPage() {
  const { servers, loaded, lastError, refresh } = useServers();
  const [expanded, setExpanded] = useState<string | null>(null);
  const active = servers.filter(is_active).length;

  let body;
  if (!loaded && lastError) {
    body = (
      <div className="rounded-md border border-destructive/40 bg-destructive/5 p-6 text-sm" role="alert">
        <div className="font-semibold text-destructive">Couldn&apos;t load the preview servers</div>
        <div className="mt-1 font-mono text-xs">{lastError}</div>
        <Button size="sm" variant="outline" className="mt-3" onClick={() => void refresh()}>
          Retry
        </Button>
      </div>
    );
  } else if (!loaded) {
    body = <div className="text-sm text-muted-foreground">Loading…</div>;
  } else if (servers.length === 0) {
    body = (
      <div className="rounded-md border border-dashed p-10 text-center text-sm text-muted-foreground">
        No preview servers running.
      </div>
    );
  } else {
    body = (
      <ul className="divide-y rounded-md border">
        {servers.map((s) => {
          const id = entry_id(s);
          const open = expanded === id;
          return (
            <li key={id}>
              <ServerRow server={s} expanded={open} onToggle={() => setExpanded(open ? null : id)} />
              {open ? (
                <ServerDetail
                  server={s}
                  onOpen={() => open_server(s)}
                  onStop={() => void stop_server(s).then((ok) => ok && setExpanded(null))}
                  onRestart={() => void restart_server(s)}
                />
              ) : null}
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <PageLayout
      title="Running Servers"
      description={
        <>
          <b>{active}</b> active
          {loaded && lastError ? (
            <span className="ml-2 text-amber-700">· couldn&apos;t refresh: {lastError}</span>
          ) : null}
        </>
      }
    >
      {body}
    </PageLayout>
  );
}
