import type { StatusSnapshot } from "@/backend/client";

export interface FrameSessionState {
  sessionState: string;
  jwtExp: number | null;
  reShowReason: string | null;
  email: string | null;
  sub: string | null;
}

export type SetAuthState = (update: (prev: FrameSessionState) => FrameSessionState) => void;

export const INITIAL_SESSION: FrameSessionState = {
  sessionState: "loading",
  jwtExp: null,
  reShowReason: null,
  email: null,
  sub: null,
};

export const SIGNED_OUT: FrameSessionState = {
  sessionState: "not_signed_in",
  jwtExp: null,
  reShowReason: null,
  email: null,
  sub: null,
};

const GATE_STATES = new Set(["not_signed_in", "expired", "revoked"]);

export function shows_sign_in_gate(sessionState: string): boolean {
  return GATE_STATES.has(sessionState);
}

const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** The frame's view of the session from one status snapshot. */
export function session_from_snapshot(snapshot: StatusSnapshot | null | undefined): FrameSessionState {
  const auth = snapshot && typeof snapshot.auth === "object" && snapshot.auth !== null ? snapshot.auth : null;
  const state = typeof auth?.session_state === "string" ? auth.session_state : "not_signed_in";
  return {
    sessionState: state,
    jwtExp: typeof auth?.jwt_exp === "number" ? auth.jwt_exp : null,
    reShowReason: state === "expired" || state === "revoked" ? state : null,
    email: textOrNull(auth?.email),
    sub: textOrNull(auth?.sub),
  };
}
