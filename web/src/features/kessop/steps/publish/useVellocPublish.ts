// The cloud side of publishing: console health, workspaces, the console's address and the two
// operations with their states.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ApiError, type PublishArgs, backend } from "@/backend/client";

export const HEALTH_INTERVAL_MS = 15_000;

export type OpState = "idle" | "publishing" | "saving" | "success" | "error";

export interface Named {
  id: string;
  name: string;
}

export interface SaveDraftRecord {
  workspaceId: string;
  files: unknown[];
  name: string;
  version: string;
  description: string;
  metadata: unknown;
  draftId: string;
  wizardState: unknown;
}

export const error_text = (e: unknown): string =>
  e instanceof ApiError ? e.code : e instanceof Error ? e.message : String(e);

/** A list reply, or a failure: never an empty list that hides a failure. */
export function as_named_list(reply: unknown): Named[] {
  if (!Array.isArray(reply)) throw new Error("the console's reply is not a list");
  return reply
    .filter((x): x is Named => typeof x?.id === "string")
    .map((x) => ({ id: x.id, name: String(x.name ?? x.id) }));
}

const browser_online = () =>
  typeof navigator === "undefined" || navigator.onLine === undefined ? true : navigator.onLine;

export function useVellocPublish() {
  const [workspaces, setWorkspaces] = useState<Named[]>([]);
  const [workspacesLoading, setWorkspacesLoading] = useState(true);
  const [workspacesError, setWorkspacesError] = useState<string | null>(null);
  const [browserOnline, setBrowserOnline] = useState(browser_online);
  const [health, setHealth] = useState(false);
  const [consoleUrl, setConsoleUrl] = useState<string | null>(null);
  const [publishState, setPublishState] = useState<OpState>("idle");
  const [saveState, setSaveState] = useState<OpState>("idle");
  const [publishedArtifact, setPublishedArtifact] = useState<Record<string, unknown> | null>(null);
  const [savedDraft, setSavedDraft] = useState<Record<string, unknown> | null>(null);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [draftArtifactsAvailable, setDraftArtifactsAvailable] = useState(false);
  const publishing = useRef(false);
  const saving = useRef(false);
  const mounted = useRef(true);

  const loadWorkspaces = useCallback(() => {
    setWorkspacesLoading(true);
    setWorkspacesError(null);
    backend.velloc
      .listWorkspaces()
      .then(as_named_list)
      .then(
        (list) => mounted.current && setWorkspaces(list),
        (e) => {
          if (!mounted.current) return;
          setWorkspaces([]);
          setWorkspacesError(error_text(e));
        },
      )
      .finally(() => mounted.current && setWorkspacesLoading(false));
  }, []);

  useEffect(() => {
    mounted.current = true;
    const check = () =>
      void backend.velloc.health().then(
        (r) => mounted.current && setHealth(Boolean((r as { ok?: unknown } | null)?.ok)),
        () => mounted.current && setHealth(false),
      );
    check();
    const timer = setInterval(check, HEALTH_INTERVAL_MS);
    const on = () => setBrowserOnline(true);
    const off = () => setBrowserOnline(false);
    window.addEventListener("online", on);
    window.addEventListener("offline", off);
    loadWorkspaces();
    void backend.velloc.draftArtifactsAvailable().then(
      (v) => mounted.current && setDraftArtifactsAvailable(v === true),
      () => undefined,
    );
    backend.velloc.getUrl().then(
      (u) => mounted.current && setConsoleUrl(typeof u === "string" && u !== "" ? u : null),
      () => mounted.current && setConsoleUrl(null),
    );
    return () => {
      mounted.current = false;
      clearInterval(timer);
      window.removeEventListener("online", on);
      window.removeEventListener("offline", off);
    };
  }, [loadWorkspaces]);

  // One shape for both operations: a second call while one runs is a no-op.
  const operation = useCallback(
    <A>(
      busy: { current: boolean },
      running: OpState,
      setState: (s: OpState) => void,
      setReply: (r: Record<string, unknown> | null) => void,
      call: (a: A) => Promise<unknown>,
    ) =>
      async (args: A) => {
        if (busy.current) return;
        busy.current = true;
        setState(running);
        setErrorMessage(null);
        setReply(null);
        try {
          const reply = await call(args);
          if (!mounted.current) return;
          setReply((reply as Record<string, unknown>) ?? {});
          setState("success");
        } catch (e) {
          if (!mounted.current) return;
          setErrorMessage(error_text(e));
          setState("error");
        } finally {
          busy.current = false;
        }
      },
    [],
  );
  const publish = useMemo(
    () =>
      operation<PublishArgs>(publishing, "publishing", setPublishState, setPublishedArtifact, backend.velloc.publish),
    [operation],
  );
  const saveDraft = useMemo(
    () => operation<SaveDraftRecord>(saving, "saving", setSaveState, setSavedDraft, backend.velloc.saveDraft),
    [operation],
  );

  return {
    workspaces,
    workspacesLoading,
    workspacesError,
    reloadWorkspaces: loadWorkspaces,
    online: browserOnline && health,
    signedIn: health,
    consoleUrl,
    publishState,
    saveState,
    publishedArtifact,
    savedDraft,
    errorMessage,
    draftArtifactsAvailable,
    publish,
    saveDraft,
  };
}
