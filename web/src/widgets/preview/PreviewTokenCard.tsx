import { KeyRound } from "lucide-react";
import { useState } from "react";
import { backend } from "@/backend/client";
import { show_error_toast } from "@/backend/error_toast";
import { Button } from "@/ui/Button";
import { Input } from "@/ui/Input";
import { Label } from "@/ui/Label";
import { CopyableSnippet } from "@/widgets/mcp/CopyableSnippet";
import { expiry_text, token_claims, token_hint, type ClaimFields } from "./preview_token";

/**
 * Makes a short-lived token for the claims the user types, signed by the program with the secret
 * its preview servers check, so a bundle's access rules can be tried from the documentation panels.
 */
export function PreviewTokenCard({ apiType, onToken }: { apiType: string; onToken?: (token: string) => void }) {
  const [fields, setFields] = useState<ClaimFields>({ role: "", sub: "preview-user", org: "" });
  const [made, setMade] = useState<{ token: string; expiresAt: number } | null>(null);
  const [busy, setBusy] = useState(false);

  const field = (key: keyof ClaimFields, label: string, placeholder: string) => (
    <div className="space-y-1">
      <Label htmlFor={`preview-token-${key}`}>{label}</Label>
      <Input
        id={`preview-token-${key}`}
        value={fields[key]}
        placeholder={placeholder}
        onChange={(e) => setFields({ ...fields, [key]: e.target.value })}
      />
    </div>
  );

  const make = () => {
    setBusy(true);
    backend.servers
      .previewToken({ claims: token_claims(fields) })
      .then(
        (r) => {
          setMade({ token: r.token, expiresAt: r.expires_at });
          onToken?.(r.token);
        },
        (e) => show_error_toast(e, "Could not make a token"),
      )
      .finally(() => setBusy(false));
  };

  const hint = made ? token_hint(apiType, made.token) : null;
  return (
    <div className="space-y-3 rounded-md border p-4" data-testid="preview-token">
      <div className="flex items-center gap-2 font-medium">
        <KeyRound className="h-4 w-4" /> Test token
      </div>
      <p className="text-sm text-muted-foreground">
        Try the access rules as a signed-in caller: the token lasts 15 minutes and is signed with this install&apos;s
        preview key, which only the local preview servers accept.
      </p>
      <div className="grid gap-3 sm:grid-cols-3">
        {field("role", "Role", "admin")}
        {field("sub", "Subject (sub)", "preview-user")}
        {field("org", "Org", "acme")}
      </div>
      <Button size="sm" disabled={busy} onClick={make}>
        {busy ? "Making…" : "Make token"}
      </Button>
      {made && hint ? (
        <div className="space-y-2 text-sm">
          <p>
            {hint.text} <span className="text-muted-foreground">(expires at {expiry_text(made.expiresAt)})</span>
          </p>
          <CopyableSnippet code={hint.snippet} />
        </div>
      ) : null}
    </div>
  );
}
