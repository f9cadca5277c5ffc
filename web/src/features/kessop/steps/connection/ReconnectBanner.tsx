import { Lock, RefreshCw } from "lucide-react";
import { engine_display_name } from "@/lib/wizard/engine_catalog";
import { Button } from "@/ui/Button";

export interface ReconnectBannerProps {
  engine: string | null;
  host: string;
  port: string;
  database: string;
  username: string;
  onReconnect: () => void;
}

export function ReconnectBanner({ engine, host, port, database, username, onReconnect }: ReconnectBannerProps) {
  const target = host && port ? `${host}:${port}` : host;
  return (
    <div className="flex flex-col gap-3 rounded-md border border-amber-300 bg-amber-50 p-4 text-amber-950 sm:flex-row sm:items-center">
      <Lock className="hidden h-5 w-5 shrink-0 sm:block" />
      <div className="min-w-0 flex-1 space-y-1 text-sm">
        <div className="font-semibold">Reconnect to continue</div>
        <div className="truncate">
          <span className="font-medium">{engine_display_name(engine)}</span>
          {target ? (
            <>
              {" · "}
              <span className="font-mono">{target}</span>
            </>
          ) : null}
          {database ? (
            <>
              {" · "}
              <span className="font-mono">{database}</span>
            </>
          ) : null}
          {username ? ` · user ${username}` : null}
        </div>
        <div className="text-xs text-amber-800">
          Passwords aren't saved with drafts — re-enter to fetch tables and generate.
        </div>
      </div>
      <Button className="w-full sm:w-auto" onClick={onReconnect}>
        <RefreshCw className="h-4 w-4" /> Reconnect database
      </Button>
    </div>
  );
}
