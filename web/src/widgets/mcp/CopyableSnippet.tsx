import { Check, Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";

export const COPIED_MS = 1500;

/** A dark code block with a Copy button that reads "Copied" for a moment. */
export function CopyableSnippet({ code }: { code: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    navigator.clipboard?.writeText(code).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => undefined,
    );
  };
  return (
    <div className="relative">
      <pre className="max-h-72 overflow-auto rounded-md bg-zinc-900 p-3 pr-16 text-xs text-zinc-100">{code}</pre>
      <button
        type="button"
        onClick={copy}
        className="absolute right-2 top-2 inline-flex items-center gap-1 rounded bg-zinc-700 px-2 py-0.5 text-xs text-white hover:bg-zinc-600"
      >
        {copied ? <Check className="h-3 w-3" /> : <Copy className="h-3 w-3" />}
        {copied ? "Copied" : "Copy"}
      </button>
    </div>
  );
}
