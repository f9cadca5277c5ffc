import { Server } from "lucide-react";
import { Link } from "react-router";
import { open_server, stop_server } from "@/lib/servers/server_actions";
import { entry_id, is_active } from "@/lib/servers/server_entry";
import { useServers } from "@/lib/servers/servers_store";
import { Button } from "@/ui/Button";
import { Popover, PopoverContent, PopoverTrigger } from "@/ui/Popover";
import { server_title } from "./server_text";

/** The header's count of running servers; hidden while none runs. */
export function RunningServersPill() {
  const { servers } = useServers();
  const running = servers.filter(is_active);
  if (running.length === 0) return null;
  return (
    <Popover>
      <PopoverTrigger asChild>
        <button
          type="button"
          className="flex items-center gap-1.5 rounded-full bg-emerald-600 px-3 py-1 text-xs font-medium text-white hover:bg-emerald-500"
        >
          <Server className="h-3.5 w-3.5" />
          {running.length} {running.length === 1 ? "server" : "servers"} running
        </button>
      </PopoverTrigger>
      <PopoverContent align="end" className="w-80 p-2">
        <ul className="divide-y">
          {running.map((e) => (
            <li key={entry_id(e)} className="flex items-center gap-2 py-2">
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-semibold">{server_title(e)}</div>
                <div className="text-xs text-muted-foreground">Port {e.port ?? "—"}</div>
              </div>
              <Button size="sm" variant="outline" disabled={typeof e.port !== "number"} onClick={() => open_server(e)}>
                Open
              </Button>
              <Button size="sm" variant="destructive" onClick={() => void stop_server(e)}>
                Stop
              </Button>
            </li>
          ))}
        </ul>
        <Link to="/servers" className="block px-1 pt-2 text-xs font-medium text-primary hover:underline">
          View all running servers →
        </Link>
      </PopoverContent>
    </Popover>
  );
}
