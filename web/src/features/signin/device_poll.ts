import { SLOW_DOWN_STEP_SECONDS } from "./signin_text";

export type PollOutcome = "token" | "expired" | "denied" | "slow_down" | "continue";

/** What one device-code poll answer means for the gate. */
export function device_poll_outcome(reply: unknown): PollOutcome {
  if (typeof reply !== "object" || reply === null) return "continue";
  if ("jwt" in reply) return "token";
  const status = (reply as { status?: unknown }).status;
  if (status === "expired" || status === "denied") return status;
  if (status === "slow_down") return "slow_down";
  return "continue";
}

export function slowed_interval(seconds: number): number {
  return seconds + SLOW_DOWN_STEP_SECONDS;
}
