import { useEffect, useState } from "react";

/** True once `active` has held for `ms` without a break; a waiting step uses it to explain itself. */
export function useElapsed(active: boolean, ms: number): boolean {
  const [passed, setPassed] = useState(false);
  useEffect(() => {
    if (!active) return;
    const t = setTimeout(() => setPassed(true), ms);
    return () => {
      clearTimeout(t);
      setPassed(false);
    };
  }, [active, ms]);
  return active && passed;
}
