import { backend } from "@/backend/client";
import { ApiError } from "@/backend/errors";
import { decode_jwt_payload, stored_token_text } from "@/lib/jwt";
import { SIGNED_OUT, type SetAuthState } from "./session_state";

export const REFRESH_PERIOD_MS = 21_600_000;
export const FOCUS_THRESHOLD_MS = 3_600_000;

export const REFRESH_OUTCOME_REASONS: Record<string, string> = {
  "token-revoked": "revoked",
  "sub-mismatch": "sub-mismatch",
  orphaned: "tampered",
};

export function reason_for_outcome(outcome: string): string {
  return REFRESH_OUTCOME_REASONS[outcome] ?? "tampered";
}

const OUTCOME_WORDS = ["token-revoked", "sub-mismatch", "orphaned"] as const;

function failure_text(e: unknown): string {
  if (e instanceof ApiError) return e.code;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The outcome word carried by a refused refresh, or null for any other failure. */
export function refresh_outcome(e: unknown): string | null {
  const text = failure_text(e);
  return OUTCOME_WORDS.find((w) => text.includes(w)) ?? null;
}

/** The token inside a stored text: the JSON form's jwt, else the text itself. */
export function token_of_stored(text: string): string | null {
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed === "object" && parsed !== null) {
      const jwt = (parsed as { jwt?: unknown }).jwt;
      return typeof jwt === "string" && jwt !== "" ? jwt : null;
    }
  } catch {
    return text;
  }
  return null;
}

export interface RefreshCallbacks {
  onForceReauth(outcome: string): void;
  onRefreshFailure(error: unknown): void;
}

/** One background renewal of the stored token. */
export async function refresh_session_token(callbacks: () => RefreshCallbacks | null): Promise<void> {
  let stored: string | null;
  try {
    stored = await backend.auth.getToken();
  } catch {
    return;
  }
  if (!stored) return;
  const token = token_of_stored(stored);
  if (!token) return;
  try {
    const reply = await backend.auth.refresh({ currentJwt: token });
    await backend.auth.storeToken(stored_token_text(String(reply.jwt), reply.exp));
  } catch (e) {
    const cb = callbacks();
    if (!cb) return;
    const outcome = refresh_outcome(e);
    if (outcome) {
      cb.onForceReauth(outcome);
    } else {
      console.warn("useSilentRefresh: refresh failed", e);
      cb.onRefreshFailure(e);
    }
  }
}

export async function read_stored_jwt(): Promise<string | null> {
  let text: string | null;
  try {
    text = await backend.auth.getToken();
  } catch {
    return null;
  }
  if (!text) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    const jwt = typeof parsed === "object" && parsed !== null ? (parsed as { jwt?: unknown }).jwt : undefined;
    if (typeof jwt === "string" && jwt.trim() !== "") return jwt.trim();
  } catch {
    // A bare token.
  }
  const trimmed = text.trim();
  return trimmed.startsWith("eyJ") ? trimmed : null;
}

export function jwt_id(token: string): string | null {
  try {
    const payload = decode_jwt_payload(token) as { jti?: unknown } | null;
    return payload && typeof payload.jti === "string" && payload.jti !== "" ? payload.jti : null;
  } catch {
    return null;
  }
}

/**
 * Forgets the session and revokes it; also clears the local token store so no token is left
 * behind. The screen changes first: the revocation may wait for the cloud for its whole time
 * limit, and the local clearing does not wait for it. `refresh` then reads the cleared session.
 */
export async function sign_out(setAuthState: SetAuthState, refresh?: () => void): Promise<void> {
  setAuthState(() => ({ ...SIGNED_OUT }));
  const token = await read_stored_jwt();
  const jti = token ? jwt_id(token) : null;
  const revoked = token && jti ? backend.auth.revoke({ currentJwt: token, jti }).catch(() => undefined) : null;
  await backend.auth.clearJwt().catch(() => undefined);
  await backend.auth.clearToken().catch(() => undefined);
  refresh?.();
  await revoked;
}
