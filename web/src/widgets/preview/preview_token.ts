// Test tokens for a bundle's access rules: what the panel sends and how each tester carries it.
import type { PreviewClaims } from "@/backend/client";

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
  switch (apiType) {
    case "rest":
      return { text: "In the documentation below, press Authorize and paste the token.", snippet: token };
    case "graphql":
      return {
        text: "In GraphiQL's Headers tab, paste this header:",
        snippet: JSON.stringify({ Authorization: bearer }, null, 2),
      };
    case "mcp":
      return {
        text: "The MCP inspector below sends it with each tool call; other clients put it in the call's params:",
        snippet: JSON.stringify({ _meta: { authorization: bearer } }, null, 2),
      };
    case "grpc":
      return { text: "In the gRPC tester, add the header authorization with this value:", snippet: bearer };
    default:
      return { text: "Send it as the HTTP header Authorization:", snippet: bearer };
  }
}

/** The expiry as the user's clock shows it. */
export function expiry_text(expiresAt: number): string {
  return new Date(expiresAt * 1000).toLocaleTimeString();
}
