import { Menu } from "lucide-react";
import { useEffect, useState } from "react";
import { Outlet } from "react-router";
import { ErrorBoundary } from "@/backend/ErrorBoundary";
import { ErrorReportDialog } from "@/backend/ErrorReportDialog";
import { RunningServersPill } from "@/features/servers/RunningServersPill";
import { sign_out } from "@/features/session/refresh";
import { shows_sign_in_gate } from "@/features/session/session_state";
import { SessionExpiryHint } from "@/features/session/SessionExpiryHint";
import { useForcedReauth } from "@/features/session/useForcedReauth";
import { useSilentRefresh } from "@/features/session/useSilentRefresh";
import { SignInGate } from "@/features/signin/SignInGate";
import { RecoveryNotices } from "@/features/startup/RecoveryNotices";
import { shows_failure } from "@/features/startup/sidecar_health";
import { SidecarFailureScreen } from "@/features/startup/SidecarFailureScreen";
import { AboutDialog } from "./AboutDialog";
import { AppFooter } from "./AppFooter";
import { SIDEBAR_BREAKPOINT_PX } from "./frame_text";
import { FrameSidebar } from "./Sidebar";
import { UserMenu } from "./UserMenu";
import { useSessionPolling } from "./useSessionPolling";

/** Open when wide; each crossing of the breakpoint opens or closes it, the menu button toggles it. */
function useSidebarOpen(): [boolean, () => void] {
  const wide = () => window.innerWidth >= SIDEBAR_BREAKPOINT_PX;
  const [open, setOpen] = useState(wide);
  useEffect(() => {
    let wasWide = wide();
    const onResize = () => {
      const nowWide = wide();
      if (nowWide !== wasWide) {
        wasWide = nowWide;
        setOpen(nowWide);
      }
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return [open, () => setOpen((o) => !o)];
}

export function AppFrame() {
  const { session, setAuthState, refresh, health, retry, notices } = useSessionPolling();
  const callbacks = useForcedReauth({ setAuthState });
  useSilentRefresh(callbacks);
  const [sidebarOpen, toggleSidebar] = useSidebarOpen();
  const [aboutOpen, setAboutOpen] = useState(false);
  // Over whatever is shown, so a page's unsaved work stays mounted below it.
  const failure = shows_failure(health) ? <SidecarFailureScreen reason={health.reason} onRetry={retry} /> : null;

  if (shows_sign_in_gate(session.sessionState)) {
    return (
      <>
        <SignInGate reShowReason={session.reShowReason} onSignedIn={refresh} />
        <RecoveryNotices notices={notices} />
        {failure}
      </>
    );
  }
  if (session.sessionState === "loading") {
    return (
      failure ?? <div className="flex h-screen items-center justify-center text-sm text-muted-foreground">Loading…</div>
    );
  }

  return (
    <div className="relative flex h-screen flex-col overflow-hidden" data-testid="app-frame">
      <header className="flex h-14 shrink-0 items-center gap-3 bg-topbar px-3 text-topbar-foreground">
        <button
          type="button"
          aria-label="Toggle sidebar"
          className="flex h-9 w-9 items-center justify-center rounded-md hover:bg-white/10 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          onClick={toggleSidebar}
        >
          <Menu className="h-5 w-5" />
        </button>
        <span className="hidden font-semibold sm:inline">Corvane</span>
        <span className="hidden opacity-60 sm:inline">/</span>
        <span className="font-semibold">Pelmora</span>
        <div className="ml-auto flex items-center gap-3">
          <RunningServersPill />
          <SessionExpiryHint jwtExp={session.jwtExp} />
          <UserMenu
            email={session.email}
            onAbout={() => setAboutOpen(true)}
            onSignOut={() => void sign_out(setAuthState, refresh)}
          />
        </div>
      </header>
      <div className="flex min-h-0 flex-1">
        {sidebarOpen ? <FrameSidebar /> : null}
        <main className="min-h-0 min-w-0 flex-1 overflow-auto">
          <ErrorBoundary>
            <Outlet />
          </ErrorBoundary>
        </main>
      </div>
      <AppFooter />
      <AboutDialog open={aboutOpen} onOpenChange={setAboutOpen} />
      <ErrorReportDialog />
      <RecoveryNotices notices={notices} />
      {failure}
    </div>
  );
}
