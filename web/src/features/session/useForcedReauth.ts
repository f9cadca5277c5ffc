import { useMemo } from "react";
import { toast } from "sonner";
import { backend } from "@/backend/client";
import { reason_for_outcome, type RefreshCallbacks } from "./refresh";
import type { SetAuthState } from "./session_state";

export const CONNECTION_ISSUE_TEXT = "Connection issue — session will retry automatically.";

export function forced_reauth_callbacks(setAuthState: SetAuthState): RefreshCallbacks {
  return {
    onForceReauth(outcome: string) {
      void backend.auth
        .clearJwt()
        .catch(() => undefined)
        .then(() =>
          setAuthState((prev) => ({
            ...prev,
            sessionState: "not_signed_in",
            reShowReason: reason_for_outcome(outcome),
          })),
        );
    },
    onRefreshFailure() {
      toast.warning(CONNECTION_ISSUE_TEXT);
    },
  };
}

export function useForcedReauth({ setAuthState }: { setAuthState: SetAuthState }): RefreshCallbacks {
  return useMemo(() => forced_reauth_callbacks(setAuthState), [setAuthState]);
}
