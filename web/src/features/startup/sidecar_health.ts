import { ApiError } from "@/backend/errors";

/** Between failed session reads the page asks again this soon, instead of waiting for the next poll. */
export const FAILED_READ_RETRY_MS = 1_000;
/** A start-up, or a run of failed reads, that lasts this long explains itself. */
export const STARTUP_LIMIT_MS = 10_000;
/** The lines of the sidecar's error output that the failure screen shows. */
export const TAIL_LINES = 12;

// Failures that the supervisor reports with a reason; "sidecar.no_writer" only says "not attached".
const REASONED = new Set(["sidecar.spawn_failed", "sidecar.exited", "sidecar.heartbeat_failed"]);

export interface SidecarHealth {
  /** Failed session reads since the last good one. */
  failures: number;
  /** The most telling failure seen since the last good read. */
  reason: ApiError | null;
  /** The time limit passed without a good read. */
  overdue: boolean;
}

export const HEALTHY: SidecarHealth = { failures: 0, reason: null, overdue: false };

function reasoned(e: ApiError | null): boolean {
  return e !== null && REASONED.has(e.code);
}

/** Keeps the failure that says the most: a supervisor's reason beats a bare "not attached". */
export function telling_failure(previous: ApiError | null, next: ApiError): ApiError {
  if (reasoned(next) || !reasoned(previous)) return next;
  return previous!;
}

export function after_failed_read(h: SidecarHealth, error: ApiError): SidecarHealth {
  return { ...h, failures: h.failures + 1, reason: telling_failure(h.reason, error) };
}

export function after_failure_report(h: SidecarHealth, error: ApiError): SidecarHealth {
  return { ...h, reason: telling_failure(h.reason, error) };
}

/** The failure screen shows once the time limit passed, or at once when reads keep failing for a known reason. */
export function shows_failure(h: SidecarHealth): boolean {
  return h.overdue || (h.failures >= 2 && reasoned(h.reason));
}

export interface FailureView {
  title: string;
  /** What failed, in a sentence. */
  what: string;
  /** The last lines of the sidecar's error output, oldest first. */
  tail: string[];
  /** What to try. */
  advice: string;
}

function context_of(e: ApiError | null): Record<string, unknown> {
  const d = e?.details;
  if (typeof d !== "object" || d === null) return {};
  const c = (d as { context?: unknown }).context;
  return typeof c === "object" && c !== null ? (c as Record<string, unknown>) : {};
}

function text_member(o: Record<string, unknown>, key: string): string | null {
  const v = o[key];
  return typeof v === "string" && v.trim() !== "" ? v.trim() : null;
}

export function last_lines(text: string | null, n: number = TAIL_LINES): string[] {
  if (!text) return [];
  const lines = text.split(/\r?\n/);
  while (lines.length && lines[lines.length - 1]!.trim() === "") lines.pop();
  return lines.slice(-n);
}

const RETRY_ADVICE = "It is started again by itself; Retry checks again now.";
const LOG_ADVICE = "To see more, start the program from a terminal with CORVANE_LOG=info.";

/** What the failure screen says for the most telling failure (null: nothing answered at all). */
export function failure_view(reason: ApiError | null): FailureView {
  const ctx = context_of(reason);
  const tail = last_lines(text_member(ctx, "stderr_tail"));
  if (reason === null) {
    return {
      title: "The background service is not answering",
      what: "The program asked for its status and has had no answer yet.",
      tail,
      advice: `It may still be starting on a busy machine. ${RETRY_ADVICE} ${LOG_ADVICE}`,
    };
  }
  switch (reason.code) {
    case "sidecar.spawn_failed":
      return {
        title: "The background service could not be started",
        what: `Starting its Python interpreter failed: ${text_member(ctx, "error") ?? "no reason given"}.`,
        tail,
        advice:
          "The build creates that interpreter in build-resources/python. Run bash scripts/run.sh from the program's " +
          `folder to build everything the program needs, then press Retry. ${LOG_ADVICE}`,
      };
    case "sidecar.exited":
      return {
        title: "The background service stopped unexpectedly",
        what: `Its process ended (${text_member(ctx, "reason") ?? "status unknown"}).`,
        tail,
        advice:
          "Its last lines of error output usually name the cause, such as a missing Python package or a broken " +
          `file. ${RETRY_ADVICE} If it keeps stopping, restart the program.`,
      };
    case "sidecar.heartbeat_failed":
      return {
        title: "The background service stopped responding",
        what: "It did not answer its health checks, so it was stopped and is being started again.",
        tail,
        advice: `${RETRY_ADVICE} If this keeps happening, restart the program. ${LOG_ADVICE}`,
      };
    case "sidecar.no_writer":
      return {
        title: "The background service is not running",
        what: "The program could not reach it: it has not started, or it is between restarts.",
        tail,
        advice: `${RETRY_ADVICE} If it never starts, run bash scripts/run.sh to build what it needs. ${LOG_ADVICE}`,
      };
    default:
      return {
        title: "The background service is not answering properly",
        what: `Its status could not be read (${reason.code}).`,
        tail,
        advice: `${RETRY_ADVICE} If it keeps failing, restart the program. ${LOG_ADVICE}`,
      };
  }
}
