/** Base64 in the URL-safe alphabet without padding, as token parts and PKCE values use it. */
export function base64url(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

const SEGMENT = /^[A-Za-z0-9_-]+$/;

/** The shape test of a pasted token; the signature part is not examined. */
export function looks_like_jwt(text: string): boolean {
  const t = text.trim();
  if (t === "") return false;
  const parts = t.split(".");
  if (parts.length !== 3) return false;
  return SEGMENT.test(parts[0]!) && SEGMENT.test(parts[1]!);
}

/** The token's payload; throws on any malformed input. */
export function decode_jwt_payload(token: string): unknown {
  const part = token.split(".")[1] ?? "";
  const b64 = part.replace(/-/g, "+").replace(/_/g, "/");
  const padded = b64 + "=".repeat((4 - (b64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  return JSON.parse(text);
}

/** The stored token text: {"jwt", "exp"}, exp left out when undefined. */
export function stored_token_text(jwt: string, exp: number | null | undefined): string {
  return JSON.stringify(exp === undefined ? { jwt } : { jwt, exp });
}
