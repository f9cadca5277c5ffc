import { useEffect, useRef, useState } from "react";

export const COPIED_MS = 1500;

/** Writes text to the clipboard; `copied` stays true for 1.5 s after a success. */
export function useCopied(onFailure: (e: unknown) => void): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = (text: string) => {
    navigator.clipboard.writeText(text).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      (e: unknown) => {
        console.warn("clipboard.writeText failed:", e);
        onFailure(e);
      },
    );
  };
  return [copied, copy];
}
