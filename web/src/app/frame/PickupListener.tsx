import { useEffect, useRef } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { error_sentence, normalise_backend_error } from "@/backend/errors";
import { invoke, listen } from "@/backend/shell";

export interface PickupPayload {
  generation_id: string;
  api_type: string;
  table_name: string;
  artifact_path: string;
  pickup_dir: string;
  db_hint?: Record<string, string>;
}

/** A corvane:// link the program could not act on: the link without its query, and why. */
export interface RefusedLink {
  /** The program's number of the refusal: the event and the pending list may carry the same one. */
  id?: number;
  url?: string;
  reason?: string;
  /** What the companion said of a refused pickup, when it said something. */
  detail?: string;
}

export const REFUSED_LINK_TITLE = "Link refused";

const CALL_FAILED = "IPC call failed: ";

/** A call that failed with a code reads as the code's text, not as the program's wording of it. */
function reason_text(reason: string): string {
  if (!reason.startsWith(CALL_FAILED)) return reason;
  const e = normalise_backend_error(reason.slice(CALL_FAILED.length));
  return e.code === "internal" ? reason : error_sentence(e);
}

export function refused_link_text(r: RefusedLink): string {
  const url = typeof r.url === "string" && r.url !== "" ? r.url : "a corvane:// link";
  const reason = typeof r.reason === "string" && r.reason !== "" ? reason_text(r.reason) : "no reason given";
  const detail = typeof r.detail === "string" && r.detail.trim() !== "" ? ` (${r.detail.trim()})` : "";
  return `${url}: ${reason}${detail}`;
}

export function pickup_path(payload: PickupPayload): string {
  return "/cloud-pickup/" + payload.generation_id;
}

/** Turns pickup links into navigation, also for a pickup that arrived before the page listened. */
export function PickupListener() {
  // The navigate function changes with the location; the pending pickup must be taken once only.
  const navigate = useNavigate();
  const nav = useRef(navigate);
  useEffect(() => {
    nav.current = navigate;
  });
  useEffect(() => {
    let unmounted = false;
    let release: (() => void) | null = null;
    const go = (payload: PickupPayload) => {
      if (!unmounted) void nav.current(pickup_path(payload), { state: payload });
    };
    invoke<PickupPayload | null>("deep_link_consume_pending").then(
      (p) => {
        if (p) go(p);
      },
      (e: unknown) => console.warn("deep_link_consume_pending failed:", e),
    );
    listen<PickupPayload>("deep-link-pickup", go).then(
      (unlisten) => {
        if (unmounted) unlisten();
        else release = unlisten;
      },
      (e: unknown) => console.warn("deep-link-pickup listen failed:", e),
    );
    // The user opened the link: a refusal is theirs to see, not only the log's. One that came
    // before the page listened (a link the program was started with) waits in the program, and
    // each one the page hears of is taken from there too, so a reload shows none again.
    const shown = new Set<number>();
    const show = (r: RefusedLink) => {
      if (unmounted) return;
      if (typeof r.id === "number") {
        if (shown.has(r.id)) return;
        shown.add(r.id);
      }
      toast.error(REFUSED_LINK_TITLE, { description: refused_link_text(r), duration: 30_000 });
    };
    const takeRefused = () =>
      invoke<RefusedLink[] | null>("deep_link_consume_refused").then(
        (list) => {
          for (const r of list ?? []) show(r ?? {});
        },
        (e: unknown) => console.warn("deep_link_consume_refused failed:", e),
      );
    let releaseRefused: (() => void) | null = null;
    listen<RefusedLink>("deep-link-refused", (r) => {
      show(r ?? {});
      void takeRefused();
    }).then(
      (unlisten) => {
        if (unmounted) unlisten();
        else releaseRefused = unlisten;
        void takeRefused();
      },
      (e: unknown) => console.warn("deep-link-refused listen failed:", e),
    );
    return () => {
      unmounted = true;
      release?.();
      releaseRefused?.();
    };
  }, []);
  return null;
}
