import { ArrowLeft } from "lucide-react";
import type { ReactNode } from "react";
import { useNavigate } from "react-router";
import { Badge } from "@/ui/Badge";
import { Button } from "@/ui/Button";
import { ServerStatusPill } from "@/widgets/preview/ServerStatusPill";

/** Back one step in the page history, or to the start when this page was the first. */
export function useBack(always = false): () => void {
  const navigate = useNavigate();
  return () => {
    const idx = (window.history.state as { idx?: number } | null)?.idx ?? 0;
    if (always || idx > 0) void navigate(-1);
    else void navigate("/");
  };
}

export function DocHeader({
  title,
  name,
  badge,
  running,
}: {
  title: string;
  name: ReactNode;
  badge: string;
  /** Absent on pages without a server status. */
  running?: boolean;
}) {
  const back = useBack();
  return (
    <div className="flex flex-wrap items-center gap-3 rounded-lg border bg-card p-4">
      <Button variant="ghost" size="sm" onClick={back}>
        <ArrowLeft className="mr-1 h-4 w-4" /> Back
      </Button>
      <h1 className="text-lg font-semibold">
        {title} {name}
      </h1>
      <Badge variant="secondary">{badge}</Badge>
      {running !== undefined ? (
        <span className="ml-auto">
          <ServerStatusPill serverRunning={running} />
        </span>
      ) : null}
    </div>
  );
}

export function DocCard({ title, children }: { title: ReactNode; children: ReactNode }) {
  return (
    <section className="rounded-lg border bg-card">
      <h2 className="border-b px-4 py-2 text-sm font-semibold">{title}</h2>
      <div className="space-y-3 p-4 text-sm">{children}</div>
    </section>
  );
}

export function Code({ children }: { children: string }) {
  return <pre className="overflow-auto rounded-md bg-zinc-900 p-3 text-xs text-zinc-100">{children}</pre>;
}

/** A page of its own, or (embedded in the preview panel) just the cards. */
export function DocPage({ children, embedded }: { children: ReactNode; embedded?: boolean }) {
  return <div className={embedded ? "space-y-4" : "mx-auto max-w-5xl space-y-4 p-6"}>{children}</div>;
}
