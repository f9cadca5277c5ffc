import { useEffect, useRef } from "react";
import { FOCUS_THRESHOLD_MS, REFRESH_PERIOD_MS, refresh_session_token, type RefreshCallbacks } from "./refresh";

export function useSilentRefresh(callbacks: RefreshCallbacks): void {
  const latest = useRef(callbacks);
  useEffect(() => {
    latest.current = callbacks;
  });

  useEffect(() => {
    let live = true;
    let lastRun = 0;
    const run = () => {
      lastRun = Date.now();
      void refresh_session_token(() => (live ? latest.current : null));
    };
    run();
    const timer = setInterval(run, REFRESH_PERIOD_MS);
    const onFocus = () => {
      if (Date.now() - lastRun > FOCUS_THRESHOLD_MS) run();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, []);
}
