import { useCallback, useEffect, useRef, useState } from "react";
import { backend, type DeviceStartReply } from "@/backend/client";
import { listen } from "@/backend/shell";
import { decode_jwt_payload, looks_like_jwt, stored_token_text } from "@/lib/jwt";
import { make_pkce_pair } from "./pkce";
import {
  BAD_TOKEN_MESSAGE,
  FAILED_DEVICE_TITLE,
  FAILED_EXCHANGE_TITLE,
  FAILED_OPEN_TITLE,
  FAILED_STORE_TITLE,
  SAME_SESSION_MESSAGE,
  make_device_fingerprint,
  signin_error_text,
  signin_url,
} from "./signin_text";

export type SignInState = "idle" | "signing-in" | "token-pasting" | "device-polling" | "error";

export type DeviceCodeRecord = DeviceStartReply & { startedAt: number };

// One slot for the whole page: the browser sign-in may outlive a mount of the gate.
let pending_pkce_verifier: string | null = null;

/** Tests start each case without a sign-in under way. */
export function set_pending_verifier(v: string | null): void {
  pending_pkce_verifier = v;
}

export interface UseSignIn {
  state: SignInState;
  errorMessage: string | null;
  deviceCode: DeviceCodeRecord | null;
  signInWithBrowser(): Promise<void>;
  pasteToken(text: string): Promise<void>;
  startDeviceCode(): Promise<void>;
  cancelDeviceCode(): void;
  reset(): void;
}

/** `onStored` runs after every token the gate stored, so the frame can read the session at once. */
export function useSignIn({ onStored }: { onStored?: () => void } = {}): UseSignIn {
  const [state, setState] = useState<SignInState>("idle");
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [deviceCode, setDeviceCode] = useState<DeviceCodeRecord | null>(null);
  const inFlight = useRef(false);
  const mounted = useRef(true);
  // Bumped by reset: a start that was left (Back) neither lands nor blocks the next one.
  const attempt = useRef(0);
  const stored = useRef(onStored);
  useEffect(() => {
    stored.current = onStored;
  }, [onStored]);

  const fail = useCallback((message: string) => {
    if (!mounted.current) return;
    setState("error");
    setErrorMessage(message);
  }, []);

  useEffect(() => {
    mounted.current = true;
    let release: (() => void) | null = null;
    let gone = false;
    const onCallback = async (payload: unknown) => {
      if (gone) return;
      const code = typeof payload === "object" && payload !== null ? (payload as { code?: unknown }).code : undefined;
      if (typeof code !== "string" || code === "") return;
      const verifier = pending_pkce_verifier;
      if (!verifier) {
        fail(SAME_SESSION_MESSAGE);
        return;
      }
      setState("signing-in");
      setErrorMessage(null);
      try {
        const reply = await backend.auth.desktopExchange({ code, verifier });
        await backend.auth.storeToken(stored_token_text(String(reply.jwt), reply.exp));
        pending_pkce_verifier = null;
        if (!gone) setState("idle");
        stored.current?.();
      } catch (e) {
        pending_pkce_verifier = null;
        if (!gone) fail(signin_error_text(e, FAILED_EXCHANGE_TITLE, true));
      }
    };
    listen("deep-link-auth-callback", (p) => void onCallback(p)).then(
      (unlisten) => {
        if (gone) unlisten();
        else release = unlisten;
      },
      (e: unknown) => console.warn("deep-link-auth-callback listen failed:", e),
    );
    return () => {
      gone = true;
      mounted.current = false;
      release?.();
    };
  }, [fail]);

  /** The attempt number of a start, or null when one already runs. */
  const begin = useCallback((next: SignInState): number | null => {
    if (inFlight.current) return null;
    inFlight.current = true;
    setState(next);
    setErrorMessage(null);
    return attempt.current;
  }, []);
  const current = useCallback((n: number) => n === attempt.current, []);
  const end = useCallback((n: number) => {
    if (n === attempt.current) inFlight.current = false;
  }, []);

  const signInWithBrowser = useCallback(async () => {
    const n = begin("signing-in");
    if (n === null) return;
    try {
      const pair = await make_pkce_pair();
      if (!current(n)) return;
      pending_pkce_verifier = pair.verifier;
      await backend.auth.openSignInUrl(signin_url(pair.challenge));
    } catch (e) {
      if (!current(n)) return;
      pending_pkce_verifier = null;
      fail(signin_error_text(e, FAILED_OPEN_TITLE));
    } finally {
      end(n);
    }
  }, [begin, current, end, fail]);

  const pasteToken = useCallback(
    async (text: string) => {
      const n = begin("token-pasting");
      if (n === null) return;
      try {
        const token = text.trim();
        if (!looks_like_jwt(token)) throw new Error(BAD_TOKEN_MESSAGE);
        let exp: number | null = null;
        try {
          const payload = decode_jwt_payload(token) as { exp?: unknown } | null;
          if (payload && typeof payload.exp === "number") exp = payload.exp;
        } catch {
          exp = null;
        }
        await backend.auth.storeToken(stored_token_text(token, exp));
        if (mounted.current && current(n)) setState("idle");
        stored.current?.();
      } catch (e) {
        if (current(n)) fail(signin_error_text(e, FAILED_STORE_TITLE));
      } finally {
        end(n);
      }
    },
    [begin, current, end, fail],
  );

  const startDeviceCode = useCallback(async () => {
    const n = begin("device-polling");
    if (n === null) return;
    try {
      const reply = await backend.auth.deviceStart({ deviceFingerprint: make_device_fingerprint() });
      if (mounted.current && current(n)) setDeviceCode({ ...reply, startedAt: Date.now() });
    } catch (e) {
      if (current(n)) fail(signin_error_text(e, FAILED_DEVICE_TITLE));
    } finally {
      end(n);
    }
  }, [begin, current, end, fail]);

  const cancelDeviceCode = useCallback(() => {
    setDeviceCode(null);
    setState("idle");
  }, []);

  const reset = useCallback(() => {
    attempt.current += 1;
    inFlight.current = false;
    pending_pkce_verifier = null;
    setState("idle");
    setErrorMessage(null);
    setDeviceCode(null);
  }, []);

  return { state, errorMessage, deviceCode, signInWithBrowser, pasteToken, startDeviceCode, cancelDeviceCode, reset };
}
