// Test tokens for a bundle's access rules: what the panel sends and how each tester carries it.
import type { PreviewClaims } from "@/backend/client";
import { api_style, type TokenForm } from "@/lib/api_styles";

export interface ClaimFields {
  role: string;
  sub: string;
  org: string;
}

/** The typed claims, trimmed; an empty field is no claim at all. */
export function token_claims(fields: ClaimFields): PreviewClaims {
  const out: PreviewClaims = {};
  for (const key of ["role", "sub", "org"] as const) {
    const v = fields[key].trim();
    if (v) out[key] = v;
  }
  return out;
}

/** How the documentation panel of an API type sends the token. */
export function token_hint(apiType: string, token: string): { text: string; snippet: string } {
  const bearer = `Bearer ${token}`;
  const place = api_style(apiType)?.token;
  if (!place) return { text: "Send it as the HTTP header Authorization:", snippet: bearer };
  const snippets: Record<TokenForm, string> = {
    token,
    headers_json: JSON.stringify({ Authorization: bearer }, null, 2),
    bearer,
    mcp_meta: JSON.stringify({ _meta: { authorization: bearer } }, null, 2),
  };
  return { text: place.text, snippet: snippets[place.form] };
}

/** The expiry as the user's clock shows it. */
export function expiry_text(expiresAt: number): string {
  return new Date(expiresAt * 1000).toLocaleTimeString();
}
