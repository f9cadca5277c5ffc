import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { AppFooter } from "./AppFooter";
import { AppFrame } from "./AppFrame";
import { avatar_letter, menu_name } from "./frame_text";
import { PickupListener, type PickupPayload } from "./PickupListener";
import { save_status_store, saved_ago_text } from "./save_status_store";
import { session_from_snapshot } from "./session_state";
import { Sidebar } from "./Sidebar";

describe("session from the status snapshot", () => {
  it.each([
    ["no auth", {}, { sessionState: "not_signed_in", jwtExp: null, reShowReason: null, email: null, sub: null }],
    ["null snapshot", null, { sessionState: "not_signed_in", jwtExp: null, reShowReason: null, email: null, sub: null }],
    [
      "expired",
      { auth: { session_state: "expired", jwt_exp: 5 } },
      { sessionState: "expired", jwtExp: 5, reShowReason: "expired", email: null, sub: null },
    ],
    ["revoked", { auth: { session_state: "revoked" } }, { sessionState: "revoked", jwtExp: null, reShowReason: "revoked", email: null, sub: null }],
    [
      "signed in",
      { auth: { session_state: "signed_in", jwt_exp: 9, email: "a@b.c", sub: "u1" } },
      { sessionState: "signed_in", jwtExp: 9, reShowReason: null, email: "a@b.c", sub: "u1" },
    ],
  ])("%s", (_n, snap, state) => {
    expect(session_from_snapshot(snap)).toEqual(state);
  });

  it.each([
    ["ada@example.com", "A", "ada"],
    ["zed", "Z", "zed"],
    [null, "D", "Desktop User"],
  ])("user menu of %s", (email, letter, name) => {
    expect(avatar_letter(email)).toBe(letter);
    expect(menu_name(email)).toBe(name);
  });
});

describe("footer save status", () => {
  afterEach(() => save_status_store.getState().setSaveStatus("idle"));

  it.each([
    [undefined, 0, "Saved ?s ago"],
    [1000, 1200, "Saved 1s ago"],
    [1000, 43_000, "Saved 42s ago"],
  ])("saved_ago_text(%s, %s)", (at, now, text) => {
    expect(saved_ago_text(at, now)).toBe(text);
  });

  it.each([
    ["idle", undefined, null],
    ["saving", undefined, "Saving…"],
    ["error", undefined, "Save failed — retrying"],
    ["saved", undefined, "Saved ?s ago"],
  ] as const)("shows %s", (state, at, text) => {
    act(() => save_status_store.getState().setSaveStatus(state, at));
    const { container } = render(<AppFooter />);
    const left = container.querySelector("footer > div")!;
    expect(left.textContent!.trim() || null).toBe(text);
  });
});

describe("sidebar", () => {
  it.each([
    ["/kessop", "Kessop"],
    ["/history", "History"],
    ["/history/g1", null],
    ["/drafts/trash", null],
  ])("at %s highlights %s", (path, title) => {
    render(
      <MemoryRouter initialEntries={[path]}>
        <Sidebar />
      </MemoryRouter>,
    );
    const active = [...document.querySelectorAll("a")].filter((a) => a.className.includes("font-medium"));
    expect(active.map((a) => a.textContent)).toEqual(title ? [title] : []);
  });
});

describe("AppFrame", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = installBridge();
    bridge.reply("auth_get_token", null);
  });
  afterEach(() => vi.useRealTimers());

  const advance = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  function renderFrame(path = "/") {
    return render(
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route element={<AppFrame />}>
            <Route path="kessop" element={<p>kessop page</p>} />
            <Route path="*" element={null} />
          </Route>
        </Routes>
      </MemoryRouter>,
    );
  }

  it("stays loading while the snapshot fails, then polls every 15 s", async () => {
    let answer: () => unknown = () => Promise.reject('{"code":"sidecar.no_writer"}');
    bridge.on("status_snapshot", () => answer());
    renderFrame();
    await advance(0);
    expect(screen.getByText("Loading…")).toBeTruthy();
    answer = () => ({ auth: { session_state: "signed_in", email: "ada@example.com" } });
    await advance(14_999);
    expect(screen.getByText("Loading…")).toBeTruthy();
    await advance(1);
    expect(screen.getByTestId("app-frame")).toBeTruthy();
    expect(screen.getByLabelText("User menu").textContent).toBe("A");
    expect(bridge.callsOf("status_snapshot")).toHaveLength(2);
  });

  it.each([
    [{}, "signin-gate"],
    [{ auth: { session_state: "expired" } }, "signin-gate"],
    [{ auth: { session_state: "whatever" } }, "app-frame"],
  ])("snapshot %j shows %s", async (snap, testId) => {
    bridge.reply("status_snapshot", snap);
    renderFrame();
    await advance(0);
    expect(screen.getByTestId(testId)).toBeTruthy();
  });

  it("shows the routed page and an empty main area for unknown paths", async () => {
    bridge.reply("status_snapshot", { auth: { session_state: "signed_in" } });
    const { unmount } = renderFrame("/kessop");
    await advance(0);
    expect(screen.getByText("kessop page")).toBeTruthy();
    unmount();
    renderFrame("/no/such/page");
    await advance(0);
    expect(screen.getByTestId("app-frame").querySelector("main")!.textContent).toBe("");
  });

  it("opens and closes the sidebar only when the breakpoint is crossed", async () => {
    bridge.reply("status_snapshot", { auth: { session_state: "signed_in" } });
    const resize = (w: number) =>
      act(() => {
        window.innerWidth = w;
        window.dispatchEvent(new Event("resize"));
      });
    window.innerWidth = 800;
    renderFrame();
    await advance(0);
    const sidebar = () => screen.queryByText("Pelmora", { selector: "nav div" });
    expect(sidebar()).toBeNull();
    fireEvent.click(screen.getByLabelText("Toggle sidebar"));
    expect(sidebar()).toBeTruthy();
    resize(900);
    expect(sidebar()).toBeTruthy();
    resize(1024);
    expect(sidebar()).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Toggle sidebar"));
    expect(sidebar()).toBeNull();
    resize(700);
    resize(1200);
    expect(sidebar()).toBeTruthy();
  });

  it("a forced re-authentication from the start-up refresh shows the gate with its reason", async () => {
    bridge.reply("status_snapshot", { auth: { session_state: "signed_in" } });
    bridge.reply("auth_get_token", "tok").reject("auth_refresh", 'HTTP 401: {"code":"orphaned"}');
    renderFrame();
    await advance(0);
    expect(screen.getByText("Auth token is invalid. Please sign in again.")).toBeTruthy();
  });
});

describe("PickupListener", () => {
  const PICKUP: PickupPayload = {
    generation_id: "g42",
    api_type: "rest",
    table_name: "orders",
    artifact_path: "/a",
    pickup_dir: "/p",
  };

  function Where() {
    const loc = useLocation();
    return <p data-testid="where">{loc.pathname + " " + JSON.stringify(loc.state)}</p>;
  }

  function renderListener() {
    return render(
      <MemoryRouter initialEntries={["/"]}>
        <PickupListener />
        <Where />
      </MemoryRouter>,
    );
  }

  it("navigates to a pending pickup and to each pickup event", async () => {
    const bridge = installBridge().reply("deep_link_consume_pending", PICKUP);
    renderListener();
    await act(() => flush(10));
    expect(screen.getByTestId("where").textContent).toBe("/cloud-pickup/g42 " + JSON.stringify(PICKUP));
    act(() => bridge.emit("deep-link-pickup", { ...PICKUP, generation_id: "g43" }));
    expect(screen.getByTestId("where").textContent).toMatch(/^\/cloud-pickup\/g43 /);
    await act(() => flush(10));
    // Navigating must not take the backend's pending pickup again.
    expect(bridge.callsOf("deep_link_consume_pending")).toHaveLength(1);
  });

  it("warns when the pending pickup cannot be read, and releases the listener on unmount", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const bridge = installBridge().reject("deep_link_consume_pending", "state not managed");
    const { unmount } = renderListener();
    await act(() => flush(10));
    expect(warn).toHaveBeenCalledWith("deep_link_consume_pending failed:", "state not managed");
    expect(screen.getByTestId("where").textContent).toBe("/ null");
    expect(bridge.listenerCount("deep-link-pickup")).toBe(1);
    unmount();
    expect(bridge.listenerCount("deep-link-pickup")).toBe(0);
  });
});
