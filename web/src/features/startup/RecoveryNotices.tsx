import { AlertTriangle, X } from "lucide-react";
import { useState } from "react";
import { read_closed, record_closed, type RecoveryNotice } from "./recovery_state";

/** What the sidecar found damaged and moved aside, until the user closes each notice. */
export function RecoveryNotices({ notices }: { notices: readonly RecoveryNotice[] }) {
  const [closed, setClosed] = useState(() => read_closed());
  const shown = notices.filter((n) => !closed.has(n.id));
  if (shown.length === 0) return null;
  return (
    <div className="fixed inset-x-0 top-16 z-50 mx-auto flex max-w-2xl flex-col gap-2 px-4">
      {shown.map((n) => (
        <div
          key={n.id}
          role="alert"
          data-testid="recovery-notice"
          className="flex items-start gap-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 shadow"
        >
          <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" />
          <p className="min-w-0 flex-1 break-words">{n.message}</p>
          <button
            type="button"
            aria-label="Close notice"
            className="shrink-0 rounded p-0.5 hover:bg-amber-100"
            onClick={() => {
              record_closed(n.id, notices);
              setClosed(read_closed());
            }}
          >
            <X className="h-4 w-4" />
          </button>
        </div>
      ))}
    </div>
  );
}
