import { base64url } from "@/lib/jwt";

export async function pkce_challenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

export interface PkcePair {
  verifier: string;
  challenge: string;
}

/** A PKCE pair of the S256 method: 32 random bytes as the verifier. */
export async function make_pkce_pair(random: (n: number) => Uint8Array = random_bytes): Promise<PkcePair> {
  const verifier = base64url(random(32));
  return { verifier, challenge: await pkce_challenge(verifier) };
}

function random_bytes(n: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(n));
}
