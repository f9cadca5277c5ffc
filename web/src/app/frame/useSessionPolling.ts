import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "@/backend/client";
import { normalise_backend_error } from "@/backend/errors";
import { listen } from "@/backend/shell";
import {
  INITIAL_SESSION,
  session_from_snapshot,
  type FrameSessionState,
  type SetAuthState,
} from "@/features/session/session_state";
import { notices_of, type RecoveryNotice } from "@/features/startup/recovery_state";
import {
  FAILED_READ_RETRY_MS,
  HEALTHY,
  STARTUP_LIMIT_MS,
  after_failed_read,
  after_failure_report,
  type SidecarHealth,
} from "@/features/startup/sidecar_health";
import { SESSION_POLL_MS } from "./frame_text";

/** The sidecar's reports of its failed starts, exits and missed health checks. */
export const SIDECAR_FAILURE_EVENT = "sidecar-failure";

export interface SessionPolling {
  session: FrameSessionState;
  /** A change made on the page; reads asked for before it no longer land. */
  setAuthState: SetAuthState;
  /** Reads the session now (after a sign-in or sign-out), dropping answers to earlier reads. */
  refresh(): void;
  health: SidecarHealth;
  /** Starts the start-up time limit afresh and reads again. */
  retry(): void;
  /** Damaged files the sidecar moved aside, from the last snapshot. */
  notices: RecoveryNotice[];
}

/**
 * Reads the session at once and then every 15 s. A failed read is asked again a second later,
 * and a start or a run of failures that lasts past the time limit is marked overdue, so the frame
 * can say why instead of waiting.
 */
export function useSessionPolling(): SessionPolling {
  const [session, setSession] = useState<FrameSessionState>(INITIAL_SESSION);
  const [health, setHealth] = useState<SidecarHealth>(HEALTHY);
  const [notices, setNotices] = useState<RecoveryNotice[]>([]);
  const generation = useRef(0);
  const read = useRef<() => void>(() => undefined);
  const limit = useRef<ReturnType<typeof setTimeout> | null>(null);

  const armLimit = useCallback(() => {
    if (limit.current !== null) return;
    limit.current = setTimeout(() => {
      limit.current = null;
      setHealth((h) => ({ ...h, overdue: true }));
    }, STARTUP_LIMIT_MS);
  }, []);
  const disarmLimit = useCallback(() => {
    if (limit.current !== null) clearTimeout(limit.current);
    limit.current = null;
  }, []);

  useEffect(() => {
    let live = true;
    let again: ReturnType<typeof setTimeout> | null = null;
    const poll = () => {
      const asked = generation.current;
      backend.status.snapshot().then(
        (snap) => {
          if (!live || asked !== generation.current) return;
          disarmLimit();
          setHealth(HEALTHY);
          setSession(session_from_snapshot(snap));
          const next = notices_of(snap);
          setNotices((prev) => (prev.map((n) => n.id).join() === next.map((n) => n.id).join() ? prev : next));
        },
        (e: unknown) => {
          if (!live || asked !== generation.current) return;
          armLimit();
          setHealth((h) => after_failed_read(h, normalise_backend_error(e)));
          if (again === null) {
            again = setTimeout(() => {
              again = null;
              poll();
            }, FAILED_READ_RETRY_MS);
          }
        },
      );
    };
    read.current = poll;
    armLimit();
    poll();
    const timer = setInterval(poll, SESSION_POLL_MS);

    let release: (() => void) | null = null;
    listen(SIDECAR_FAILURE_EVENT, (payload) => {
      if (live) setHealth((h) => after_failure_report(h, normalise_backend_error(payload)));
    }).then(
      (unlisten) => {
        if (live) release = unlisten;
        else unlisten();
      },
      (e: unknown) => console.warn("sidecar-failure listen failed:", e),
    );
    return () => {
      live = false;
      clearInterval(timer);
      if (again !== null) clearTimeout(again);
      disarmLimit();
      release?.();
      read.current = () => undefined;
    };
  }, [armLimit, disarmLimit]);

  const setAuthState = useCallback<SetAuthState>((update) => {
    generation.current += 1;
    setSession(update);
  }, []);
  const refresh = useCallback(() => {
    generation.current += 1;
    read.current();
  }, []);
  const retry = useCallback(() => {
    disarmLimit();
    setHealth(HEALTHY);
    armLimit();
    refresh();
  }, [armLimit, disarmLimit, refresh]);

  return { session, setAuthState, refresh, health, retry, notices };
}
