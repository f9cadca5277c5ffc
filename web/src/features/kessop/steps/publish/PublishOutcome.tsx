import { CheckCircle2 } from "lucide-react";
import { Link } from "react-router";
import { ExternalLink } from "@/lib/ExternalLink";
import { Button } from "@/ui/Button";
import { Card } from "@/ui/Card";
import { cn } from "@/ui/cn";

export interface PublishOutcomeProps {
  kind: "published" | "saved";
  /** The operation's reply: `artifact` or `draft` {name, version}. */
  reply: Record<string, unknown>;
  fallback: { name: string; version: string };
  workspaceName: string | undefined;
  link: string | null;
  onExit: () => void;
  onPublishNow?: () => void;
  publishNowDisabled?: boolean;
  publishing?: boolean;
  archiveMissing?: boolean;
  errorMessage?: string | null;
}

/** What replaces the publish form after a success. */
export function PublishOutcome(p: PublishOutcomeProps) {
  const published = p.kind === "published";
  const item = (p.reply[published ? "artifact" : "draft"] ?? {}) as { name?: unknown; version?: unknown };
  const label = `${String(item.name ?? p.fallback.name)} ${String(item.version ?? p.fallback.version)}`;
  return (
    <Card className="flex flex-col items-center gap-3 p-8 text-center">
      <CheckCircle2 className={cn("h-12 w-12", published ? "text-emerald-600" : "text-sky-600")} />
      <div className="text-lg font-semibold">{published ? "Published successfully" : "Saved as draft"}</div>
      <p className="text-sm">
        <b>{label}</b>
        {p.workspaceName ? `${published ? " to " : " in "}${p.workspaceName}` : ""}
      </p>
      {published ? (
        <div className="flex gap-2">
          {p.link ? (
            <Button variant="outline" asChild>
              <ExternalLink href={p.link}>View in Velloc</ExternalLink>
            </Button>
          ) : null}
          <Button onClick={p.onExit}>Finish</Button>
        </div>
      ) : (
        <div className="flex gap-2">
          <Button variant="outline" asChild>
            <Link to="/drafts">View drafts</Link>
          </Button>
          <Button variant="outline" onClick={p.onExit}>
            Done
          </Button>
          <Button onClick={p.onPublishNow} disabled={p.publishNowDisabled}>
            {p.publishing ? "Publishing…" : "Publish now"}
          </Button>
        </div>
      )}
      {p.archiveMissing && !published ? (
        <p className="text-xs text-muted-foreground">The bundle archive is not available, so it cannot be published.</p>
      ) : null}
      {p.errorMessage ? (
        <p role="alert" className="text-sm text-destructive">
          {p.errorMessage}
        </p>
      ) : null}
    </Card>
  );
}
