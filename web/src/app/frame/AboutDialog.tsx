import { TERMS_URL } from "@/backend/config";
import { ExternalLink } from "@/lib/ExternalLink";
import { Button } from "@/ui/Button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/ui/Dialog";
import { MAKER_NOTICE } from "./frame_text";

export function AboutDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const build = __BUILD_INFO__;
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>About Corvane Pelmora</DialogTitle>
          <DialogDescription>Generate REST, GraphQL, gRPC, and SOAP APIs from database schemas.</DialogDescription>
        </DialogHeader>
        <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
          <dt className="text-muted-foreground">Build</dt>
          <dd className="font-mono">{build.commit}</dd>
          <dt className="text-muted-foreground">Environment</dt>
          <dd>{build.environment}</dd>
          <dt className="text-muted-foreground">Built</dt>
          <dd>{new Date(build.builtAt).toLocaleString()}</dd>
        </dl>
        <div className="flex items-center gap-1.5 text-xs text-muted-foreground">
          <ExternalLink href={TERMS_URL}>Terms &amp; Conditions</ExternalLink>
          <span>·</span>
          <span>{MAKER_NOTICE}</span>
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Close
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
