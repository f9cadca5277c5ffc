import { useState } from "react";
import { cn } from "@/ui/cn";

/** "Online" with the port while running, "Offline" otherwise; an absent port keeps the last one shown. */
export function ServerStatusPill({
  serverRunning,
  serverPort,
}: {
  serverRunning: boolean;
  serverPort?: number | null;
}) {
  const [remembered, setRemembered] = useState<number | null>(null);
  if (!serverRunning && remembered !== null) setRemembered(null);
  if (serverRunning && typeof serverPort === "number" && serverPort !== remembered) setRemembered(serverPort);
  const port = serverRunning ? remembered : null;
  return (
    <span
      className="inline-flex items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs font-medium"
      data-testid="server-status-pill"
    >
      <span
        className={cn(
          "h-2 w-2 rounded-full",
          serverRunning ? "bg-emerald-500 shadow-[0_0_6px_theme(colors.emerald.400)]" : "bg-red-500",
        )}
      />
      {serverRunning ? "Online" : "Offline"}
      {port !== null ? <span className="font-mono text-[10px] text-muted-foreground">:{port}</span> : null}
    </span>
  );
}
