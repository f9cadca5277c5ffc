export const DAY_SECONDS = 86_400;
export const HINT_WINDOW_SECONDS = 604_800;

export interface ExpiryHint {
  tone: "orange" | "neutral";
  text: string;
}

export function expiry_hint(jwtExp: number | null, nowMs: number): ExpiryHint | null {
  if (jwtExp === null) return null;
  const left = jwtExp - nowMs / 1000;
  if (!(left > 0) || left > HINT_WINDOW_SECONDS) return null;
  if (left <= DAY_SECONDS) return { tone: "orange", text: "Session expires tomorrow — connect to refresh" };
  return { tone: "neutral", text: `Session expires in ${Math.ceil(left / DAY_SECONDS)} days` };
}
