// Row and column counts of the tables on screen: fetched once per visit, in batches.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "@/backend/client";

export type CountValue = number | "pending" | "missing" | null;
export interface CountEntry {
  rowCount: CountValue;
  columnCount: CountValue;
  /** The row count is the server's estimate (a large table); a refresh counts it. */
  estimated?: boolean;
  /** Why the rows could not be counted (no privilege, never populated, a broken view). */
  unreadable?: string;
}

export const COUNT_BATCH_DELAY_MS = 200;
const SEP = "\u001f";

export const count_key = (schema: string, table: string) => `${schema}${SEP}${table}`;

export function split_count_key(key: string): { schema: string; table: string } {
  const i = key.indexOf(SEP);
  return i < 0 ? { schema: "", table: key } : { schema: key.slice(0, i), table: key.slice(i + 1) };
}

interface CountItem {
  schema?: unknown;
  name?: unknown;
  rowCount?: unknown;
  columnCount?: unknown;
  estimated?: unknown;
  unreadable?: unknown;
}

function find_count(reply: PromiseSettledResult<unknown>, key: string): CountItem | undefined {
  if (reply.status !== "fulfilled") return undefined;
  const counts = (reply.value as { counts?: unknown } | null)?.counts;
  if (!Array.isArray(counts)) return undefined;
  const { schema, table } = split_count_key(key);
  return (counts as CountItem[]).find((c) => c && c.schema === schema && c.name === table);
}

function read_count(hit: CountItem | undefined, field: "rowCount" | "columnCount"): CountValue {
  if (!hit) return "missing";
  const v = hit[field];
  return typeof v === "number" ? v : null;
}

function read_rows(
  reply: PromiseSettledResult<unknown>,
  key: string,
): Pick<CountEntry, "rowCount" | "estimated" | "unreadable"> {
  const hit = find_count(reply, key);
  const entry: Pick<CountEntry, "rowCount" | "estimated" | "unreadable"> = { rowCount: read_count(hit, "rowCount") };
  if (hit?.estimated === true) entry.estimated = true;
  if (typeof hit?.unreadable === "string") entry.unreadable = hit.unreadable;
  return entry;
}

export function useTableCounts() {
  const [, rerender] = useState(0);
  const entries = useRef(new Map<string, CountEntry>());
  const queue = useRef(new Set<string>());
  const observer = useRef<IntersectionObserver | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const inFlight = useRef(false);
  const bypass = useRef(false);
  const alive = useRef(true);

  const schedule = useCallback((noCache = false) => {
    if (noCache) bypass.current = true;
    if (timer.current !== null) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      void fetchBatch();
    }, COUNT_BATCH_DELAY_MS);
    // fetchBatch is hoisted and reads only refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function fetchBatch() {
    if (inFlight.current || queue.current.size === 0 || !alive.current) return;
    inFlight.current = true;
    const noCache = bypass.current;
    bypass.current = false;
    const keys = [...queue.current];
    queue.current.clear();
    for (const k of keys) {
      const old = entries.current.get(k);
      entries.current.set(k, { rowCount: "pending", columnCount: old?.columnCount ?? "pending" });
    }
    rerender((n) => n + 1);
    const pairs = keys.map(split_count_key);
    const [rows, cols] = await Promise.allSettled([
      backend.db.rowCounts(pairs, { noCache }),
      backend.db.columnCounts(pairs, { noCache }),
    ]);
    for (const k of keys) {
      entries.current.set(k, { ...read_rows(rows, k), columnCount: read_count(find_count(cols, k), "columnCount") });
    }
    inFlight.current = false;
    if (!alive.current) return;
    rerender((n) => n + 1);
    if (queue.current.size > 0) schedule();
  }

  const enqueue = useCallback(
    (key: string) => {
      if (entries.current.has(key) || queue.current.has(key)) return;
      queue.current.add(key);
      schedule();
    },
    [schedule],
  );

  const register = useCallback(
    (key: string, element: Element | null) => {
      if (!element || entries.current.has(key)) return;
      if (typeof IntersectionObserver === "undefined") {
        enqueue(key);
        return;
      }
      if (!observer.current) {
        observer.current = new IntersectionObserver(
          (seen) => {
            for (const e of seen) {
              const k = (e.target as HTMLElement).dataset.countKey;
              if (e.isIntersecting && k !== undefined) enqueue(k);
            }
          },
          { threshold: 0.5 },
        );
      }
      (element as HTMLElement).dataset.countKey = key;
      observer.current.observe(element);
    },
    [enqueue],
  );

  const getMetadata = useCallback((key: string) => entries.current.get(key), []);

  const refresh = useCallback(
    (key: string) => {
      entries.current.delete(key);
      queue.current.add(key);
      schedule(true);
    },
    [schedule],
  );

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      observer.current?.disconnect();
      observer.current = null;
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
    };
  }, []);

  return { register, getMetadata, refresh };
}
