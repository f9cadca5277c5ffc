import { frontend_config, velloc_page } from "@/backend/config";
import { ApiError, error_sentence } from "@/backend/errors";

export const TOKEN_PAGE_PATH = "/settings/pelmora/tokens";
export const SAME_SESSION_MESSAGE = "Sign-in must finish from the same app session it started in. Click Sign in again.";
export const BAD_TOKEN_MESSAGE = "Doesn't look like a valid token. Make sure you copied the whole string.";

export function token_page_url(): string {
  return velloc_page(TOKEN_PAGE_PATH);
}

export function signin_url(challenge: string, base: string = frontend_config.vellocUrl): string {
  const url = new URL("/login", new URL(base).origin);
  url.search = new URLSearchParams({ from: "desktop", challenge, app: "pelmora" }).toString();
  return url.toString();
}

export function session_cap_message(text: string): string {
  const t = text.trim();
  if (t.startsWith("session_cap_exceeded")) {
    return (
      "Your account already has the maximum number of active Pelmora sessions. Open Velloc → Settings → Pelmora Tokens (or " +
      token_page_url() +
      "), revoke an old session, then try again."
    );
  }
  if (t === "conflict" || /^http\s+409/i.test(t)) {
    return "Sign-in was blocked (session limit). Open Velloc → Settings → Pelmora tokens, revoke a session you no longer need, then use Sign in with browser again.";
  }
  return text;
}

export function format_countdown(seconds: number): string {
  if (!(seconds > 0)) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function remaining_seconds(expiresIn: number, startedAt: number, now: number): number {
  return Math.max(0, expiresIn - (now - startedAt) / 1000);
}

export function make_device_fingerprint(userAgent: string = navigator.userAgent, now: number = Date.now()): string {
  return `web-${userAgent.slice(0, 32)}-${now % 10000}`;
}

/** Seconds between device polls: the reply's interval, 5 when missing or 0. */
export function poll_interval_seconds(interval: unknown): number {
  return typeof interval === "number" && interval > 0 ? interval : 5;
}

/** RFC 8628: a "slow_down" answer lengthens the polling interval by 5 seconds. */
export const SLOW_DOWN_STEP_SECONDS = 5;

export function strip_scheme(url: string): string {
  return url.replace(/^https?:\/\//, "");
}

export const REASON_LINES: Record<string, string> = {
  tampered: "Auth token is invalid. Please sign in again.",
  expired: "Your session has expired. Please sign in again.",
  revoked: "Your session was revoked. Please sign in again.",
  "sub-mismatch": "The signed-in account changed. Please sign in again.",
};
export const DEFAULT_REASON_LINE = "Sign in to your Velloc account to continue.";

export function reason_line(reason: string | null | undefined): string {
  return (reason && REASON_LINES[reason]) || DEFAULT_REASON_LINE;
}

export function error_message(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

/** What the gate shows for a failed step: the session-limit texts when asked for, else the catalogue's sentence. */
export function signin_error_text(e: unknown, fallbackTitle: string, sessionCap = false): string {
  const raw = error_message(e);
  if (sessionCap) {
    const capped = session_cap_message(raw);
    if (capped !== raw) return capped;
  }
  return e instanceof ApiError ? error_sentence(e, fallbackTitle) : raw;
}

export const FAILED_OPEN_TITLE = "Couldn't open the sign-in page";
export const FAILED_EXCHANGE_TITLE = "Sign-in didn't finish";
export const FAILED_STORE_TITLE = "Couldn't keep the token";
export const FAILED_DEVICE_TITLE = "Couldn't start device sign-in";
export const EXPIRED_CODE_MESSAGE = "This code expired before it was confirmed.";
/** How long a waiting step stays quiet before it explains itself. */
export const SLOW_STEP_MS = 10_000;
export const SLOW_BROWSER_MESSAGE =
  "Still waiting for the browser. If it did not open, or you closed it, press Back and try again, or use an auth token.";
export const SLOW_DEVICE_MESSAGE = "The sign-in service has not answered yet. Press Back to try another way.";
