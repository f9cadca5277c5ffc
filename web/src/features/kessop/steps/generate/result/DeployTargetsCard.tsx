import { ExternalLink, Lock } from "lucide-react";
import { Fragment } from "react";
import { Button } from "@/ui/Button";
import { Card } from "@/ui/Card";
import { group_deploy_targets } from "./manifest";

export interface DeployTargetsCardProps {
  supportedTargets: string[];
  incompatibleTargets: string[];
  onSendToVelloc: () => void;
}

export function DeployTargetsCard({ supportedTargets, onSendToVelloc }: DeployTargetsCardProps) {
  const groups = group_deploy_targets(supportedTargets);
  return (
    <Card className="p-4" aria-label="Deploy targets">
      <div className="mb-2 flex flex-wrap items-center justify-between gap-2">
        <div className="whitespace-nowrap font-semibold">Deploy targets</div>
        <Button variant="outline" size="sm" className="h-7" onClick={onSendToVelloc}>
          <ExternalLink className="h-3.5 w-3.5" /> Send to Velloc
        </Button>
      </div>
      {groups.map((g, i) => (
        <Fragment key={g.label}>
          {i > 0 ? <div className="my-3 border-t border-dashed" /> : null}
          <div data-group={g.label}>
            <div className="mb-2 flex items-center justify-between gap-2 text-sm">
              <span className="font-medium">{g.label}</span>
              <span className="whitespace-nowrap text-xs text-muted-foreground">
                {g.targets.length} {g.targets.length === 1 ? "target" : "targets"}
                {g.locked ? " · locked" : ""}
              </span>
            </div>
            <div className="flex flex-wrap gap-2">
              {g.targets.map((t) =>
                g.locked ? (
                  <span
                    key={t.id}
                    aria-disabled="true"
                    className="inline-flex cursor-not-allowed items-center gap-1 rounded-full border bg-muted px-2.5 py-0.5 text-xs text-muted-foreground"
                  >
                    <Lock className="h-3 w-3" /> {t.name}
                  </span>
                ) : (
                  <span
                    key={t.id}
                    className="inline-flex items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs hover:bg-muted"
                  >
                    <span className="h-1.5 w-1.5 rounded-full bg-emerald-500" /> {t.name}
                  </span>
                ),
              )}
            </div>
            {g.locked ? (
              <p className="mt-2 text-xs text-muted-foreground">
                Available in <b>Velloc</b> deployments.
              </p>
            ) : null}
          </div>
        </Fragment>
      ))}
    </Card>
  );
}
