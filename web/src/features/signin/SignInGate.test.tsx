import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { base64url } from "@/lib/jwt";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { pkce_challenge } from "./pkce";
import { BAD_TOKEN_MESSAGE, EXPIRED_CODE_MESSAGE, SAME_SESSION_MESSAGE, SLOW_DEVICE_MESSAGE } from "./signin_text";
import { SignInGate } from "./SignInGate";
import { set_pending_verifier, useSignIn } from "./useSignIn";

const token = (payload: unknown) =>
  `eyJhbGciOiJIUzI1NiJ9.${base64url(new TextEncoder().encode(JSON.stringify(payload)))}.sig`;

const stored = (b: FakeBridge) => b.callsOf("auth_store_token").map((c) => c.args!.jwt);

async function settle() {
  await act(async () => {
    await flush(20);
  });
}

describe("pasted token", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
  });

  it.each([
    [
      "a token with a numeric exp",
      token({ exp: 1800000000 }),
      (t: string) => JSON.stringify({ jwt: t, exp: 1800000000 }),
    ],
    [
      "a token whose payload cannot be decoded",
      "eyJh.bm9wZQ.sig",
      (t: string) => JSON.stringify({ jwt: t, exp: null }),
    ],
    ["a token whose exp is text", token({ exp: "soon" }), (t: string) => JSON.stringify({ jwt: t, exp: null })],
  ])("stores %s", async (_n, t, text) => {
    render(<SignInGate reShowReason={null} />);
    fireEvent.click(screen.getByText("Use auth token"));
    fireEvent.change(screen.getByPlaceholderText("Paste your token here…"), { target: { value: `  ${t}\n` } });
    fireEvent.click(screen.getByText("Sign in with token"));
    await settle();
    expect(stored(bridge)).toEqual([text(t)]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("refuses text that is not a token and keeps the store untouched", async () => {
    render(<SignInGate reShowReason="tampered" />);
    expect(screen.getByText("Auth token is invalid. Please sign in again.")).toBeTruthy();
    fireEvent.click(screen.getByText("Use auth token"));
    fireEvent.change(screen.getByPlaceholderText("Paste your token here…"), { target: { value: "abc.def" } });
    fireEvent.click(screen.getByText("Sign in with token"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(BAD_TOKEN_MESSAGE);
    expect(stored(bridge)).toEqual([]);
  });

  it("shows a failed store in the catalogue's words, with the backend's text as detail", async () => {
    bridge.reject("auth_store_token", "token is empty");
    render(<SignInGate reShowReason={null} />);
    fireEvent.click(screen.getByText("Use auth token"));
    fireEvent.change(screen.getByPlaceholderText("Paste your token here…"), { target: { value: token({}) } });
    fireEvent.click(screen.getByText("Sign in with token"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Couldn't keep the token. An unexpected error occurred. If it persists, contact support. (token is empty)",
    );
  });

  it("tells the frame at once when a token is stored", async () => {
    const signedIn = vi.fn();
    render(<SignInGate reShowReason={null} onSignedIn={signedIn} />);
    fireEvent.click(screen.getByText("Use auth token"));
    fireEvent.change(screen.getByPlaceholderText("Paste your token here…"), { target: { value: token({}) } });
    expect(signedIn).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Sign in with token"));
    await settle();
    expect(signedIn).toHaveBeenCalledTimes(1);
  });

  it("focuses the field when the form opens; Escape leaves it and gives the focus back", async () => {
    render(<SignInGate reShowReason={null} />);
    fireEvent.click(screen.getByText("Use auth token"));
    const field = screen.getByPlaceholderText("Paste your token here…");
    expect(document.activeElement).toBe(field);
    fireEvent.keyDown(field, { key: "Escape" });
    expect(screen.queryByPlaceholderText("Paste your token here…")).toBeNull();
    expect(document.activeElement).toBe(screen.getByText("Use auth token"));
  });
});

describe("browser sign-in", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
    set_pending_verifier(null);
  });

  it("opens the sign-in page with a challenge and exchanges the callback's code", async () => {
    bridge.reply("auth_complete_desktop_exchange", { jwt: "T", exp: 99 });
    render(<SignInGate reShowReason={null} />);
    fireEvent.click(screen.getByText("Sign in with browser"));
    // The challenge digest runs off the event loop.
    await waitFor(() => expect(bridge.callsOf("auth_open_signin_url")).toHaveLength(1));
    await settle();
    const url = new URL(String(bridge.callsOf("auth_open_signin_url")[0]!.args!.url));
    expect(url.origin + url.pathname).toBe("https://velloc.corvane.dev/login");
    expect([...url.searchParams.keys()]).toEqual(["from", "challenge", "app"]);
    expect(screen.getByText(/Opening browser…/)).toBeTruthy();

    act(() => bridge.emit("deep-link-auth-callback", { code: "C1" }));
    await settle();
    const args = bridge.callsOf("auth_complete_desktop_exchange")[0]!.args!.args as { code: string; verifier: string };
    expect(args.code).toBe("C1");
    await expect(pkce_challenge(args.verifier)).resolves.toBe(url.searchParams.get("challenge"));
    expect(stored(bridge)).toEqual(['{"jwt":"T","exp":99}']);
  });

  it.each([
    [{ error: "session_cap_exceeded" }, /maximum number of active Pelmora sessions/],
    [{ error: "conflict" }, /^Sign-in was blocked \(session limit\)/],
    [{ error: "bad code" }, /^bad code$/],
  ])("an exchange refused with %j shows its message", async (reply, shown) => {
    bridge.reply("auth_complete_desktop_exchange", reply);
    render(<SignInGate reShowReason={null} />);
    fireEvent.click(screen.getByText("Sign in with browser"));
    // The challenge digest runs off the event loop.
    await waitFor(() => expect(bridge.callsOf("auth_open_signin_url")).toHaveLength(1));
    await settle();
    act(() => bridge.emit("deep-link-auth-callback", { code: "C" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toMatch(shown);
    expect(stored(bridge)).toEqual([]);
  });

  it("refuses a callback after Back forgot the verifier", async () => {
    const { result } = renderHook(() => useSignIn());
    await settle();
    await act(() => result.current.signInWithBrowser());
    act(() => result.current.reset());
    act(() => bridge.emit("deep-link-auth-callback", { code: "C" }));
    await settle();
    expect(result.current.state).toBe("error");
    expect(result.current.errorMessage).toBe(SAME_SESSION_MESSAGE);
    expect(bridge.callsOf("auth_complete_desktop_exchange")).toHaveLength(0);
  });

  it("ignores a second start while one runs and a callback without code", async () => {
    const { result } = renderHook(() => useSignIn());
    await settle();
    await act(async () => {
      await Promise.all([result.current.signInWithBrowser(), result.current.signInWithBrowser()]);
    });
    expect(bridge.callsOf("auth_open_signin_url")).toHaveLength(1);
    act(() => bridge.emit("deep-link-auth-callback", {}));
    await settle();
    expect(result.current.state).toBe("signing-in");
  });

  it("a failed open shows the catalogue's text and forgets the verifier", async () => {
    bridge.reject("auth_open_signin_url", "sidecar returned error: auth.cognito_unavailable");
    const { result } = renderHook(() => useSignIn());
    await act(() => result.current.signInWithBrowser());
    expect(result.current).toMatchObject({
      state: "error",
      errorMessage: "Sign-in service unavailable. Couldn't reach the sign-in service. Try again in a moment.",
    });
    act(() => bridge.emit("deep-link-auth-callback", { code: "C" }));
    await settle();
    expect(result.current.errorMessage).toBe(SAME_SESSION_MESSAGE);
  });

  it("releases the callback listener on unmount", async () => {
    const { unmount } = renderHook(() => useSignIn());
    await settle();
    expect(bridge.listenerCount("deep-link-auth-callback")).toBe(1);
    unmount();
    expect(bridge.listenerCount("deep-link-auth-callback")).toBe(0);
  });
});

describe("device code", () => {
  let bridge: FakeBridge;
  const START = {
    device_code: "DC",
    user_code: "ABCD-EFGH",
    verification_uri: "https://velloc.example/device",
    verification_uri_complete: "https://velloc.example/device?code=ABCD-EFGH",
    expires_in: 10,
  };

  beforeEach(() => {
    vi.useFakeTimers();
    bridge = installBridge();
    bridge.reply("qr_svg", '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>');
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function advance(ms: number) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  }

  async function startDevice(reply: Record<string, unknown>) {
    bridge.reply("auth_device_start", reply);
    render(<SignInGate reShowReason={null} />);
    fireEvent.click(screen.getByText("Use device code"));
    await settle();
  }

  it("shows the code, polls every 5 s without an interval and slows down on request", async () => {
    const polls: number[] = [];
    const answers = [{ status: "pending" }, { status: "slow_down" }, { status: "pending" }];
    bridge.on("auth_device_poll", () => {
      polls.push(Date.now());
      return answers.shift() ?? { status: "pending" };
    });
    await startDevice({ ...START, interval: 0 });
    expect(screen.getByText("ABCD-EFGH")).toBeTruthy();
    expect(screen.getByText("velloc.example/device")).toBeTruthy();
    const start = Date.now();
    await advance(5000);
    await advance(5000);
    expect(polls.map((t) => t - start)).toEqual([5000, 10000]);
    await advance(5000);
    expect(polls).toHaveLength(2);
    await advance(5000);
    expect(polls.map((t) => t - start)).toEqual([5000, 10000, 20000]);
    expect(bridge.callsOf("auth_device_poll")[0]!.args).toEqual({
      args: { velloc_url: "https://velloc.corvane.dev", device_code: "DC" },
    });
  });

  it("counts down to 0:00 and keeps polling until the cloud says expired", async () => {
    let n = 0;
    bridge.on("auth_device_poll", () => (++n < 3 ? { status: "pending" } : { status: "expired" }));
    await startDevice({ ...START, interval: 4 });
    expect(screen.getByText(/Waiting for authorization… \(0:1\d\)/)).toBeTruthy();
    await advance(11_000);
    expect(screen.getByText("Waiting for authorization… (0:00)")).toBeTruthy();
    expect(n).toBe(2);
    await advance(1000);
    expect(n).toBe(3);
    // The expiry is said, and a new code is one click away.
    expect(screen.getByRole("alert").textContent).toBe(EXPIRED_CODE_MESSAGE);
    await advance(10_000);
    expect(n).toBe(3);
    fireEvent.click(screen.getByText("Get a new code"));
    await settle();
    expect(bridge.callsOf("auth_device_start")).toHaveLength(2);
    expect(screen.getByText("ABCD-EFGH")).toBeTruthy();
  });

  it("a denied code returns to the choice", async () => {
    bridge.on("auth_device_poll", () => ({ status: "denied" }));
    await startDevice({ ...START, interval: 1 });
    await advance(1000);
    expect(screen.getByText("Use device code")).toBeTruthy();
  });

  it("Back leaves a start that has not answered; its late answer is dropped", async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge.on("auth_device_start", () => new Promise((r) => (answer = r)));
    render(<SignInGate reShowReason={null} />);
    fireEvent.click(screen.getByText("Use device code"));
    await settle();
    expect(screen.getByText("Loading device code…")).toBeTruthy();
    await advance(10_000);
    expect(screen.getByText(SLOW_DEVICE_MESSAGE)).toBeTruthy();
    fireEvent.click(screen.getByText("Back"));
    expect(screen.getByText("Use device code")).toBeTruthy();
    await act(async () => answer({ ...START, interval: 5 }));
    await settle();
    expect(screen.queryByText("ABCD-EFGH")).toBeNull();
    // A new start is not blocked by the one that was left.
    bridge.reply("auth_device_start", { ...START, user_code: "NEW-CODE", interval: 5 });
    fireEvent.click(screen.getByText("Use device code"));
    await settle();
    expect(screen.getByText("NEW-CODE")).toBeTruthy();
  });

  it("stores the token of a granted poll and returns to the choice", async () => {
    bridge.on("auth_device_poll", () => ({ jwt: "J", exp: 5 }));
    await startDevice({ ...START, interval: 2 });
    await advance(2000);
    expect(stored(bridge)).toEqual(['{"jwt":"J","exp":5}']);
    expect(screen.getByText("Use device code")).toBeTruthy();
    await advance(10_000);
    expect(bridge.callsOf("auth_device_poll")).toHaveLength(1);
  });

  it("keeps polling through failures", async () => {
    bridge.reject("auth_device_poll", "network: down");
    await startDevice({ ...START, interval: 1 });
    await advance(3000);
    expect(bridge.callsOf("auth_device_poll")).toHaveLength(3);
  });

  it("shows the QR code as an image, never as markup", async () => {
    bridge.on("auth_device_poll", () => ({ status: "pending" }));
    const { container } = (await startDevice({ ...START, interval: 5 }), { container: document.body });
    const img = container.querySelector("img")!;
    expect(img.getAttribute("src")).toMatch(/^data:image\/svg\+xml;charset=utf-8,%3Csvg/);
    expect(container.querySelector("script")).toBeNull();
    expect(bridge.callsOf("qr_svg")[0]!.args).toEqual({ url: START.verification_uri_complete });
  });

  it("a failed start shows the message and a way back", async () => {
    bridge.reject("auth_device_start", 'HTTP 503: {"code":"auth.cognito_unavailable"}');
    render(<SignInGate reShowReason={null} />);
    fireEvent.click(screen.getByText("Use device code"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Sign-in service unavailable. Couldn't reach the sign-in service. Try again in a moment.",
    );
    fireEvent.click(screen.getByText("Back"));
    expect(screen.getByText("Use device code")).toBeTruthy();
  });

  it("a QR failure leaves the placeholder", async () => {
    bridge.reject("qr_svg", "encode failed");
    await startDevice({ ...START, interval: 5 });
    expect(screen.getByTestId("qr-placeholder")).toBeTruthy();
  });
});
