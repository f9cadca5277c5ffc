import { Loader2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { backend } from "@/backend/client";
import { TERMS_URL } from "@/backend/config";
import { invoke } from "@/backend/shell";
import { ExternalLink } from "@/lib/ExternalLink";
import { stored_token_text } from "@/lib/jwt";
import { quit_app } from "@/lib/quit";
import { useElapsed } from "@/lib/useElapsed";
import { Button } from "@/ui/Button";
import { device_poll_outcome, slowed_interval, type PollOutcome } from "./device_poll";
import {
  EXPIRED_CODE_MESSAGE,
  SLOW_BROWSER_MESSAGE,
  SLOW_DEVICE_MESSAGE,
  SLOW_STEP_MS,
  format_countdown,
  poll_interval_seconds,
  reason_line,
  remaining_seconds,
  strip_scheme,
  token_page_url,
} from "./signin_text";
import { useSignIn, type DeviceCodeRecord, type UseSignIn } from "./useSignIn";

type Screen = "choose" | "oauth" | "paste" | "device";

function ErrorLine({ signIn }: { signIn: UseSignIn }) {
  if (signIn.state !== "error" || !signIn.errorMessage) return null;
  return (
    <p role="alert" className="text-sm text-destructive">
      {signIn.errorMessage}
    </p>
  );
}

function BackButton({ onBack, autoFocus }: { onBack: () => void; autoFocus?: boolean }) {
  return (
    <Button variant="ghost" size="sm" autoFocus={autoFocus} onClick={onBack}>
      Back
    </Button>
  );
}

function SlowNote({ waiting, text }: { waiting: boolean; text: string }) {
  const slow = useElapsed(waiting, SLOW_STEP_MS);
  return slow ? (
    <p role="status" className="text-sm text-muted-foreground">
      {text}
    </p>
  ) : null;
}

function BrowserSignInPanel({ signIn, onBack }: { signIn: UseSignIn; onBack: () => void }) {
  const busy = signIn.state === "signing-in";
  return (
    <div className="flex flex-col gap-3">
      <Button className="w-full" disabled={busy} onClick={() => void signIn.signInWithBrowser()}>
        {busy ? (
          <>
            <Loader2 className="h-4 w-4 animate-spin" /> Opening browser…
          </>
        ) : (
          "Sign in with browser"
        )}
      </Button>
      <p className="text-sm text-muted-foreground">Opens your default browser. Sign in there and return to this app.</p>
      <SlowNote waiting={busy} text={SLOW_BROWSER_MESSAGE} />
      <ErrorLine signIn={signIn} />
      <div>
        <BackButton onBack={onBack} autoFocus />
      </div>
    </div>
  );
}

function PasteTokenPanel({ signIn, onCancel }: { signIn: UseSignIn; onCancel: () => void }) {
  const [text, setText] = useState("");
  const storing = signIn.state === "token-pasting";
  const tokenPage = token_page_url();
  return (
    <div className="flex flex-col gap-3">
      <textarea
        rows={4}
        autoFocus
        aria-label="Auth token"
        className="w-full rounded-md border border-input bg-background p-2 font-mono text-xs focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        placeholder="Paste your token here…"
        disabled={storing}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <ErrorLine signIn={signIn} />
      <p className="text-sm text-muted-foreground">
        Get a token at{" "}
        <ExternalLink href={tokenPage} className="text-primary">
          {strip_scheme(tokenPage)}
        </ExternalLink>
      </p>
      <div className="flex justify-end gap-2">
        <Button variant="outline" disabled={storing} onClick={onCancel}>
          Cancel
        </Button>
        <Button disabled={storing || text.trim() === ""} onClick={() => void signIn.pasteToken(text.trim())}>
          {storing ? <Loader2 className="h-4 w-4 animate-spin" /> : null}
          Sign in with token
        </Button>
      </div>
    </div>
  );
}

/** The QR code of the verification address, shown as an image so no markup enters the page. */
export function DeviceCodeQr({ url }: { url: string }) {
  const [svg, setSvg] = useState<{ url: string; markup: string } | null>(null);
  useEffect(() => {
    let current = true;
    invoke<string>("qr_svg", { url }).then(
      (markup) => {
        if (current && typeof markup === "string") setSvg({ url, markup });
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [url]);
  const shown = svg && svg.url === url ? svg.markup : null;
  return (
    <div className="h-32 w-32">
      {shown ? (
        <img
          alt="QR code"
          className="h-32 w-32"
          src={"data:image/svg+xml;charset=utf-8," + encodeURIComponent(shown)}
        />
      ) : (
        <div data-testid="qr-placeholder" className="h-32 w-32 animate-pulse rounded bg-muted" />
      )}
    </div>
  );
}

function Countdown({ record }: { record: DeviceCodeRecord }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, []);
  return <>{format_countdown(remaining_seconds(record.expires_in, record.startedAt, now))}</>;
}

function DeviceCodePanel({ record, onCancel }: { record: DeviceCodeRecord; onCancel: () => void }) {
  return (
    <div className="flex flex-col items-center gap-3 text-center">
      <p className="text-sm">Enter this code at:</p>
      <ExternalLink href={record.verification_uri} className="text-primary">
        {strip_scheme(record.verification_uri)}
      </ExternalLink>
      <div className="font-mono text-3xl tracking-widest">{record.user_code}</div>
      <DeviceCodeQr url={record.verification_uri_complete} />
      <p className="text-sm text-muted-foreground">
        Waiting for authorization… (<Countdown record={record} />)
      </p>
      <Button variant="outline" onClick={onCancel}>
        Cancel
      </Button>
    </div>
  );
}

/** Polls the cloud while the device screen shows a code; slows down when asked to. */
function useDevicePolling(
  record: DeviceCodeRecord | null,
  active: boolean,
  onDone: (outcome: Exclude<PollOutcome, "slow_down" | "continue">) => void,
) {
  // Extra seconds asked for by "slow_down", kept with the record they belong to.
  const [slow, setSlow] = useState<{ record: DeviceCodeRecord | null; seconds: number }>({ record: null, seconds: 0 });
  const base = record ? poll_interval_seconds(record.interval) : 0;
  const interval = slow.record === record ? slow.seconds || base : base;

  useEffect(() => {
    if (!record || !active) return;
    let live = true;
    const tick = async () => {
      try {
        const reply = await backend.auth.devicePoll({ deviceCode: record.device_code });
        if (!live) return;
        const outcome = device_poll_outcome(reply);
        if (outcome === "token") {
          await backend.auth.storeToken(stored_token_text(String(reply.jwt), reply.exp));
          if (live) onDone(outcome);
        } else if (outcome === "expired" || outcome === "denied") {
          onDone(outcome);
        } else if (outcome === "slow_down") {
          setSlow({ record, seconds: slowed_interval(interval) });
        }
      } catch {
        // A failed poll is retried at the next tick.
      }
    };
    const timer = setInterval(() => void tick(), interval * 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [record, active, interval, onDone]);
}

const CHOICES = [
  { screen: "oauth", label: "Sign in with browser" },
  { screen: "paste", label: "Use auth token" },
  { screen: "device", label: "Use device code" },
] as const;

type Choice = (typeof CHOICES)[number]["screen"];

/** `onSignedIn` runs once a token is stored, so the frame can read the session without waiting for its poll. */
export function SignInGate({ reShowReason, onSignedIn }: { reShowReason: string | null; onSignedIn?: () => void }) {
  const signIn = useSignIn({ onStored: onSignedIn });
  const [screen, setScreen] = useState<Screen>("choose");
  const [expired, setExpired] = useState(false);
  // The choice the user left, to give it the focus back.
  const left = useRef<Choice | null>(null);
  const choiceRefs = {
    oauth: useRef<HTMLButtonElement>(null),
    paste: useRef<HTMLButtonElement>(null),
    device: useRef<HTMLButtonElement>(null),
  } satisfies Record<Choice, RefObject<HTMLButtonElement | null>>;
  const { reset, cancelDeviceCode } = signIn;

  const onDeviceDone = useCallback(
    (outcome: Exclude<PollOutcome, "slow_down" | "continue">) => {
      cancelDeviceCode();
      if (outcome === "expired") {
        setExpired(true);
        return;
      }
      left.current = "device";
      setScreen("choose");
      if (outcome === "token") onSignedIn?.();
    },
    [cancelDeviceCode, onSignedIn],
  );
  useDevicePolling(signIn.deviceCode, screen === "device", onDeviceDone);

  useEffect(() => {
    if (screen === "choose" && left.current) {
      choiceRefs[left.current].current?.focus();
      left.current = null;
    }
  });

  const open = (next: Choice) => {
    reset();
    setExpired(false);
    setScreen(next);
    if (next === "oauth") void signIn.signInWithBrowser();
    if (next === "device") void signIn.startDeviceCode();
  };
  const toChoose = () => {
    if (screen !== "choose") left.current = screen;
    setScreen("choose");
    setExpired(false);
    reset();
  };
  // Escape leaves a sub-screen wherever the focus is (a waiting step may have none inside the gate).
  const onEscape = useRef<(e: KeyboardEvent) => void>(() => undefined);
  useEffect(() => {
    onEscape.current = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || screen === "choose" || signIn.state === "token-pasting") return;
      e.preventDefault();
      toChoose();
    };
  });
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onEscape.current(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);

  let body;
  if (screen === "choose") {
    body = (
      <div className="flex flex-col gap-3">
        {CHOICES.map((c, i) => (
          <Button
            key={c.screen}
            ref={choiceRefs[c.screen]}
            className="w-full"
            variant={i === 0 ? "default" : "outline"}
            onClick={() => open(c.screen)}
          >
            {c.label}
          </Button>
        ))}
      </div>
    );
  } else if (screen === "oauth") {
    body = <BrowserSignInPanel signIn={signIn} onBack={toChoose} />;
  } else if (screen === "paste") {
    body = <PasteTokenPanel signIn={signIn} onCancel={toChoose} />;
  } else if (signIn.deviceCode) {
    body = <DeviceCodePanel record={signIn.deviceCode} onCancel={toChoose} />;
  } else if (expired) {
    body = (
      <div className="flex flex-col gap-3">
        <p role="alert" className="text-sm">
          {EXPIRED_CODE_MESSAGE}
        </p>
        <Button autoFocus className="w-full" onClick={() => open("device")}>
          Get a new code
        </Button>
        <div>
          <BackButton onBack={toChoose} />
        </div>
      </div>
    );
  } else {
    const loading = signIn.state !== "error";
    body = (
      <div className="flex flex-col gap-3">
        {loading ? (
          <p className="text-sm text-muted-foreground">Loading device code…</p>
        ) : (
          <ErrorLine signIn={signIn} />
        )}
        <SlowNote waiting={loading} text={SLOW_DEVICE_MESSAGE} />
        <div>
          <BackButton onBack={toChoose} autoFocus />
        </div>
      </div>
    );
  }

  return (
    <div className="fixed inset-0 z-[60] flex items-center justify-center bg-background p-6" data-testid="signin-gate">
      <div className="flex w-full max-w-sm flex-col gap-6">
        <div className="text-center">
          <h1 className="text-2xl font-semibold">Corvane Pelmora</h1>
          <p className="text-sm text-muted-foreground">{reason_line(reShowReason)}</p>
        </div>
        {body}
        <div className="flex items-center justify-center gap-2 text-sm text-muted-foreground">
          <ExternalLink href={TERMS_URL}>Terms &amp; Conditions</ExternalLink>
          <span aria-hidden="true">·</span>
          <Button variant="ghost" size="sm" onClick={() => void quit_app()}>
            Quit
          </Button>
        </div>
      </div>
    </div>
  );
}
