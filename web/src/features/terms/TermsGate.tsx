import { useState, type ReactNode } from "react";
import { TERMS_URL } from "@/backend/config";
import { ExternalLink } from "@/lib/ExternalLink";
import { quit_app } from "@/lib/quit";
import { Button } from "@/ui/Button";
import { record_terms_acceptance, terms_accepted } from "./terms";

export const COMPANY_NAME = "Corvane Labs";

export function TermsGate({ children }: { children?: ReactNode }) {
  const [accepted, setAccepted] = useState(() => terms_accepted());
  if (accepted) return <>{children}</>;

  const accept = () => {
    try {
      record_terms_acceptance();
      setAccepted(true);
    } catch (e) {
      console.warn("could not record terms acceptance", e);
    }
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-background p-6">
      <div className="flex w-full max-w-xl flex-col gap-6">
        <div>
          <h1 className="text-2xl font-semibold">Terms &amp; Conditions</h1>
          <p className="text-sm text-muted-foreground">Please review and accept before continuing.</p>
        </div>
        <div className="flex flex-col gap-3 rounded-lg border p-5">
          <p className="text-sm">
            By using <span className="font-medium">Corvane Pelmora</span>, you agree to be legally bound by the Terms
            &amp; Conditions of Use published by {COMPANY_NAME}.
          </p>
          <p className="text-xs text-muted-foreground">
            The terms include provisions on warranty disclaimers, limitation of liability, jury trial waiver, and
            binding arbitration. You confirm you are at least 18 years of age and authorized to accept on behalf of any
            entity you represent.
          </p>
          <ExternalLink href={TERMS_URL} className="text-sm text-primary">
            Read the full Terms &amp; Conditions →
          </ExternalLink>
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={() => void quit_app()}>
            Decline &amp; quit
          </Button>
          <Button onClick={accept}>I accept</Button>
        </div>
      </div>
    </div>
  );
}
