import { useEffect } from "react";
import { useNavigate } from "react-router";
import { backend } from "@/backend/client";
import type { DraftRecord } from "@/lib/drafts/useDrafts";
import { index_target, SNAPSHOT_KEY } from "./draft_helpers";
import { launch_preference } from "./launch_preference";

function has_snapshot(): boolean {
  try {
    return sessionStorage.getItem(SNAPSHOT_KEY) !== null;
  } catch {
    return false;
  }
}

// The window opens the page as its file, "/index.html": the same entry as "/".
export const ENTRY_PATHS = ["/", "/index.html"];

/** Decides where the program opens; renders nothing. */
export function IndexRedirect() {
  const navigate = useNavigate();
  useEffect(() => {
    const path = window.location.pathname;
    if (!ENTRY_PATHS.includes(path)) return;
    // A wizard in progress in this session stays where it is after a reload; the file's own
    // address shows nothing, so it goes on to the wizard, which reads the snapshot.
    if (has_snapshot()) {
      if (path !== "/") void navigate("/kessop" + window.location.search, { replace: true });
      return;
    }
    let shown = true;
    backend.drafts.list(false).then(
      (list) => {
        if (shown) void navigate(index_target(list as DraftRecord[], launch_preference.get()), { replace: true });
      },
      () => {
        if (shown) void navigate("/kessop", { replace: true });
      },
    );
    return () => {
      shown = false;
    };
    // Runs once when first shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return null;
}
