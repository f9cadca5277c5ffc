import { act, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { base64url } from "@/lib/jwt";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { expiry_hint } from "./expiry_hint";
import { jwt_id, read_stored_jwt, refresh_session_token, sign_out } from "./refresh";
import { INITIAL_SESSION, session_from_snapshot, type FrameSessionState } from "./session_state";
import { SessionExpiryHint } from "./SessionExpiryHint";
import { forced_reauth_callbacks } from "./useForcedReauth";
import { useSilentRefresh } from "./useSilentRefresh";

const jwtWith = (payload: unknown) =>
  `eyJhbGciOiJIUzI1NiJ9.${base64url(new TextEncoder().encode(JSON.stringify(payload)))}.s`;
const NOW = 1_800_000_000_000;
const DAY = 86_400;

describe("session from the status snapshot", () => {
  it.each([
    ["no auth", {}, { sessionState: "not_signed_in", jwtExp: null, reShowReason: null, email: null, sub: null }],
    [
      "null snapshot",
      null,
      { sessionState: "not_signed_in", jwtExp: null, reShowReason: null, email: null, sub: null },
    ],
    [
      "expired",
      { auth: { session_state: "expired", jwt_exp: 5 } },
      { sessionState: "expired", jwtExp: 5, reShowReason: "expired", email: null, sub: null },
    ],
    [
      "revoked",
      { auth: { session_state: "revoked" } },
      { sessionState: "revoked", jwtExp: null, reShowReason: "revoked", email: null, sub: null },
    ],
    [
      "signed in",
      { auth: { session_state: "signed_in", jwt_exp: 9, email: "a@b.c", sub: "u1" } },
      { sessionState: "signed_in", jwtExp: 9, reShowReason: null, email: "a@b.c", sub: "u1" },
    ],
  ])("%s", (_n, snap, state) => {
    expect(session_from_snapshot(snap)).toEqual(state);
  });
});

describe("session expiry hint", () => {
  it.each([
    ["no expiry", null, null],
    ["3 hours away", NOW / 1000 + 3 * 3600, { tone: "orange", text: "Session expires tomorrow — connect to refresh" }],
    [
      "exactly one day away",
      NOW / 1000 + DAY,
      { tone: "orange", text: "Session expires tomorrow — connect to refresh" },
    ],
    ["a day and a second away", NOW / 1000 + DAY + 1, { tone: "neutral", text: "Session expires in 2 days" }],
    ["exactly 7 days away", NOW / 1000 + 7 * DAY, { tone: "neutral", text: "Session expires in 7 days" }],
    ["more than 7 days away", NOW / 1000 + 7 * DAY + 1, null],
    ["already past", NOW / 1000 - 1, null],
    ["right now", NOW / 1000, null],
  ])("%s", (_n, exp, hint) => {
    expect(expiry_hint(exp, NOW)).toEqual(hint);
  });

  it("renders the badge text", () => {
    render(<SessionExpiryHint jwtExp={NOW / 1000 + 3 * DAY} nowMs={NOW} />);
    expect(screen.getByText("Session expires in 3 days")).toBeTruthy();
  });
});

describe("one refresh run", () => {
  let bridge: FakeBridge;
  let calls: { force: string[]; failures: unknown[] };
  const callbacks = () => ({
    onForceReauth: (o: string) => calls.force.push(o),
    onRefreshFailure: (e: unknown) => calls.failures.push(e),
  });

  beforeEach(() => {
    bridge = installBridge();
    calls = { force: [], failures: [] };
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });

  it.each([
    ["stored JSON text", '{"jwt":"J1","exp":1}', "J1"],
    ["a bare token", "bare-token", "bare-token"],
  ])("refreshes %s and stores the reply", async (_n, text, sent) => {
    bridge.reply("auth_get_token", text).reply("auth_refresh", { jwt: "J2", exp: 9 });
    await refresh_session_token(callbacks);
    expect(bridge.callsOf("auth_refresh")[0]!.args).toEqual({
      args: { velloc_url: "https://velloc.corvane.dev", current_jwt: sent },
    });
    expect(bridge.callsOf("auth_store_token")[0]!.args).toEqual({ jwt: '{"jwt":"J2","exp":9}' });
  });

  it.each([
    ["no stored token", () => bridge.reply("auth_get_token", null)],
    ["an empty text", () => bridge.reply("auth_get_token", "")],
    ["a failed read", () => bridge.reject("auth_get_token", "io: broken")],
    ["JSON without jwt", () => bridge.reply("auth_get_token", '{"exp":1}')],
  ])("ends silently with %s", async (_n, setup) => {
    setup();
    await refresh_session_token(callbacks);
    expect(bridge.callsOf("auth_refresh")).toHaveLength(0);
    expect(calls).toEqual({ force: [], failures: [] });
  });

  it.each([
    ["HTTP 401 token-revoked", 'HTTP 401: {"code":"auth.token-revoked"}', ["token-revoked"], 0],
    ["a code with sub-mismatch", '{"code":"auth.sub-mismatch"}', ["sub-mismatch"], 0],
    ["orphaned", "sidecar returned error: auth.orphaned", ["orphaned"], 0],
    ["an unreachable network", "network: connection refused", [], 1],
    ["an internal code", '{"code":"internal"}', [], 1],
  ])("a refresh refused with %s", async (_n, failure, forced, failures) => {
    bridge.reply("auth_get_token", "tok").reject("auth_refresh", failure);
    await refresh_session_token(callbacks);
    expect(calls.force).toEqual(forced);
    expect(calls.failures).toHaveLength(failures);
    if (failures) expect(console.warn).toHaveBeenCalledWith("useSilentRefresh: refresh failed", expect.anything());
  });

  it("a failed store counts as a failed refresh", async () => {
    bridge
      .reply("auth_get_token", "tok")
      .reply("auth_refresh", { jwt: "x" })
      .reject("auth_store_token", "io: disk full");
    await refresh_session_token(callbacks);
    expect(calls.failures).toHaveLength(1);
  });

  it("calls nobody once the frame is gone", async () => {
    bridge.reply("auth_get_token", "tok").reject("auth_refresh", "orphaned");
    await refresh_session_token(() => null);
    expect(calls.force).toEqual([]);
  });
});

describe("forced re-authentication", () => {
  it.each([
    ["token-revoked", "revoked"],
    ["sub-mismatch", "sub-mismatch"],
    ["orphaned", "tampered"],
    ["something-else", "tampered"],
  ])("%s shows the gate with the reason %s", async (outcome, reason) => {
    const bridge = installBridge();
    bridge.reject("auth_clear_jwt", "sidecar returned error: sidecar.no_writer");
    let state: FrameSessionState = { ...INITIAL_SESSION, sessionState: "signed_in", email: "a@b.c" };
    forced_reauth_callbacks((u) => (state = u(state))).onForceReauth(outcome);
    await flush(10);
    expect(bridge.callsOf("auth_clear_jwt")).toHaveLength(1);
    expect(state).toEqual({ ...INITIAL_SESSION, sessionState: "not_signed_in", reShowReason: reason, email: "a@b.c" });
  });
});

describe("stored token reading and sign-out", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
  });

  const withJti = jwtWith({ jti: "J-1" });
  it.each([
    ["JSON with a jwt, trimmed", JSON.stringify({ jwt: `  ${withJti} ` }), withJti],
    ["JSON with a blank jwt and not eyJ", JSON.stringify({ jwt: "  " }), null],
    ["a bare eyJ token", `  ${withJti}\n`, withJti],
    ["a bare token not starting eyJ", "abc.def.ghi", null],
    ["nothing stored", null, null],
  ])("read_stored_jwt: %s", async (_n, text, expected) => {
    bridge.reply("auth_get_token", text);
    await expect(read_stored_jwt()).resolves.toBe(expected);
  });

  it.each([
    [jwtWith({ jti: "abc" }), "abc"],
    [jwtWith({ jti: "" }), null],
    [jwtWith({ jti: 5 }), null],
    [jwtWith({}), null],
    ["garbage", null],
  ])("jwt_id(%s) = %s", (t, id) => {
    expect(jwt_id(t)).toBe(id);
  });

  it.each([
    [
      "a token with a jti revokes it",
      JSON.stringify({ jwt: withJti, exp: 1 }),
      [{ velloc_url: "https://velloc.corvane.dev", current_jwt: withJti, jti: "J-1" }],
    ],
    ["a bare token not starting eyJ skips revocation", "opaque-token", []],
    ["a token without jti skips revocation", jwtWith({ sub: "s" }), []],
  ])("sign-out: %s and clears everything", async (_n, text, revokes) => {
    bridge.reply("auth_get_token", text).reject("auth_revoke", "HTTP 500").reject("auth_clear_jwt", "x");
    let state: FrameSessionState = { sessionState: "signed_in", jwtExp: 5, reShowReason: "x", email: "e", sub: "s" };
    await sign_out((u) => (state = u(state)));
    expect(bridge.callsOf("auth_revoke").map((c) => c.args!.args)).toEqual(revokes);
    expect(bridge.callsOf("auth_clear_jwt")).toHaveLength(1);
    expect(bridge.callsOf("auth_clear_token")).toHaveLength(1);
    expect(state).toEqual({ sessionState: "not_signed_in", jwtExp: null, reShowReason: null, email: null, sub: null });
  });
});

describe("silent refresh schedule", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    bridge = installBridge();
    bridge.reply("auth_get_token", null);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const runs = () => bridge.callsOf("auth_get_token").length;
  const focus = () => act(() => void window.dispatchEvent(new Event("focus")));
  const advance = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  it("runs at mount, every 6 hours and on focus after more than an hour", async () => {
    const { unmount } = renderHook(() => useSilentRefresh({ onForceReauth: vi.fn(), onRefreshFailure: vi.fn() }));
    expect(runs()).toBe(1);
    focus();
    await advance(30 * 60_000);
    focus();
    expect(runs()).toBe(1);
    await advance(30 * 60_000 + 1);
    focus();
    expect(runs()).toBe(2);
    focus();
    expect(runs()).toBe(2);
    await advance(6 * 3600_000 - 60 * 60_000 - 1);
    expect(runs()).toBe(3);
    unmount();
    await advance(12 * 3600_000);
    focus();
    expect(runs()).toBe(3);
  });

  it("calls the callbacks passed most recently", async () => {
    bridge.reply("auth_get_token", "tok");
    let release: () => void = () => undefined;
    bridge.on("auth_refresh", () => new Promise((_r, reject) => (release = () => reject('{"code":"token-revoked"}'))));
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = renderHook(
      (cb: (o: string) => void) => useSilentRefresh({ onForceReauth: cb, onRefreshFailure: vi.fn() }),
      {
        initialProps: first,
      },
    );
    rerender(second);
    await act(async () => {
      await flush(5);
      release();
      await flush(10);
    });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith("token-revoked");
  });
});
