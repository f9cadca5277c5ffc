import { useCallback, useEffect, useRef, useState } from "react";
import type { HistoryListResult, HistoryQuery, HistoryStatus } from "./history_helpers";
import { history_service } from "./history_service";

/** Loads the list whenever the query's text changes; an answer to an older query is dropped. */
export function useHistoryList(query: HistoryQuery) {
  const [data, setData] = useState<HistoryListResult | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const latest = useRef(0);
  const key = JSON.stringify(query);

  const reload = useCallback(async () => {
    const seq = ++latest.current;
    setLoading(true);
    try {
      const result = await history_service.list(JSON.parse(key) as HistoryQuery);
      if (seq !== latest.current) return;
      setData(result);
      setError(null);
    } catch (e) {
      if (seq !== latest.current) return;
      setError(e);
    } finally {
      if (seq === latest.current) setLoading(false);
    }
  }, [key]);

  useEffect(() => {
    void reload();
  }, [reload]);

  // Answers after unmount are dropped too.
  useEffect(() => () => void ++latest.current, []);

  return { data, loading, error, reload };
}

/** Each action marks busy, awaits the service, then calls `done` whether it worked or not. */
export function useHistoryActions(done: () => void) {
  const [busy, setBusy] = useState(false);
  const run = useCallback(
    async <T>(action: () => Promise<T>): Promise<T> => {
      setBusy(true);
      try {
        return await action();
      } finally {
        setBusy(false);
        done();
      }
    },
    [done],
  );
  return {
    busy,
    remove: (id: string) => run(() => history_service.remove(id)),
    sync: () => run(() => history_service.sync()),
    signIn: () => run(() => history_service.signIn()),
    signOut: () => run(() => history_service.signOut()),
  };
}

/** Asks at once, then one period after each answer or failure; unmounting ends the chain. */
export function useHistoryStatus(period = 10_000) {
  const [status, setStatus] = useState<HistoryStatus | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      try {
        const s = await history_service.status();
        if (!alive) return;
        setStatus(s);
        setError(null);
      } catch (e) {
        if (!alive) return;
        setError(e);
      }
      if (alive) timer = setTimeout(() => void ask(), period);
    };
    void ask();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [period]);
  return { status, error };
}
