import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "@/backend/errors";
import { save_failure_text, save_status_store, saved_ago_text } from "@/lib/save_status_store";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { AppFooter } from "./AppFooter";
import { AppFrame } from "./AppFrame";
import { avatar_letter, menu_name } from "./frame_text";
import { Toaster } from "sonner";
import { PickupListener, refused_link_text, type PickupPayload, type RefusedLink } from "./PickupListener";
import { FrameSidebar, Sidebar } from "./Sidebar";

describe("user menu", () => {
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
    [undefined, 0, "Saved"],
    [1000, 1200, "Saved 1s ago"],
    [1000, 43_000, "Saved 42s ago"],
    [0, 60_000, "Saved 1 min ago"],
    [0, 3_599_000, "Saved 59 min ago"],
    [0, 7_200_000, "Saved 2 h ago"],
    [0, 2 * 86_400_000, "Saved 2 d ago"],
  ])("saved_ago_text(%s, %s)", (at, now, text) => {
    expect(saved_ago_text(at, now)).toBe(text);
  });

  it.each([
    ["idle", undefined, null],
    ["saving", undefined, "Saving…"],
    ["error", undefined, "Save failed — retrying"],
    ["saved", undefined, "Saved"],
  ] as const)("shows %s", (state, at, text) => {
    act(() => save_status_store.getState().setSaveStatus(state, at));
    const { container } = render(<AppFooter />);
    const left = container.querySelector("footer > div")!;
    expect(left.textContent!.trim() || null).toBe(text);
  });
});

describe("save failures", () => {
  afterEach(() => save_status_store.getState().setSaveStatus("idle"));

  it.each<[string, unknown, string]>([
    [
      "the store's refusal with its reason",
      new ApiError("drafts.save_failed", { draft_id: "d", reason: "database or disk is full" }),
      "Couldn't save draft: database or disk is full",
    ],
    [
      "a generic failure keeps the backend's message",
      new ApiError("sidecar.internal", { message: "database or disk is full" }),
      "Couldn't save draft: database or disk is full",
    ],
    ["a known code without a reason", new ApiError("drafts.not_found"), "Draft not found"],
    [
      "a plain-text failure",
      new ApiError("internal", { context: { rawError: "ipc channel closed" } }),
      "Couldn't save draft: ipc channel closed",
    ],
    ["a plain error", new Error("boom"), "Couldn't save draft: boom"],
  ])("%s", (_, error, text) => {
    expect(save_failure_text(error)).toBe(text);
  });

  it("the footer shows the reason beside the retry, and drops it once saving again", () => {
    act(() =>
      save_status_store.getState().setSaveStatus("error", undefined, "Couldn't save draft: database or disk is full"),
    );
    const { container, rerender } = render(<AppFooter />);
    expect(container.querySelector("[data-testid=save-status]")!.textContent).toBe(
      "Save failed — retrying· Couldn't save draft: database or disk is full",
    );
    act(() => save_status_store.getState().setSaveStatus("saving", undefined, "stale"));
    rerender(<AppFooter />);
    expect(save_status_store.getState().failure).toBeUndefined();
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

describe("sidebar drafts badge", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
  });

  const live = (id: string, updated: number) => ({ draft_id: id, revision: 1, updated_at: updated });

  it("counts the drafts not in the trash, and shows none at 0", async () => {
    let drafts = [live("a", 1), live("b", 2), { ...live("c", 3), deleted_at: 4 }];
    bridge.on("drafts_list", () => ({ drafts }));
    render(
      <MemoryRouter>
        <FrameSidebar />
      </MemoryRouter>,
    );
    await act(() => flush(10));
    const item = () => screen.getByRole("link", { name: /Drafts/ });
    expect(item().textContent).toBe("Drafts2");
    drafts = [];
    await act(async () => {
      window.dispatchEvent(new CustomEvent("drafts:changed"));
      await flush(10);
    });
    expect(item().textContent).toBe("Drafts");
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

  it("asks again a second after a failed read, then every 15 s", async () => {
    let answer: () => unknown = () => Promise.reject('{"code":"sidecar.no_writer"}');
    bridge.on("status_snapshot", () => answer());
    renderFrame();
    await advance(0);
    expect(screen.getByText("Loading…")).toBeTruthy();
    answer = () => ({ auth: { session_state: "signed_in", email: "ada@example.com" } });
    await advance(999);
    expect(screen.getByText("Loading…")).toBeTruthy();
    await advance(1);
    expect(screen.getByTestId("app-frame")).toBeTruthy();
    expect(screen.getByLabelText("User menu").textContent).toBe("A");
    expect(bridge.callsOf("status_snapshot")).toHaveLength(2);
    await advance(15_000);
    expect(bridge.callsOf("status_snapshot")).toHaveLength(3);
  });

  it("shows the sidecar's notices of damaged files over the app and the sign-in gate until each is closed", async () => {
    localStorage.clear();
    const store = { id: "n1", message: "The sidecar's store sidecar.sqlite3 is empty (0 bytes).", moved_to: "/d/x" };
    const token = { id: "n2", message: "The saved sign-in auth_token.enc could not be read.", moved_to: "/d/y" };
    let snapshot: unknown = { auth: { session_state: "not_signed_in" }, notices: [store, { id: 3 }, "junk"] };
    bridge.on("status_snapshot", () => snapshot);
    const view = renderFrame();
    await advance(0);
    const shown = () => screen.queryAllByTestId("recovery-notice").map((n) => n.textContent);
    expect(shown()).toEqual([store.message]);

    snapshot = { auth: { session_state: "signed_in", email: "ada@example.com" }, notices: [store, token] };
    await advance(15_000);
    expect(screen.getByTestId("app-frame")).toBeTruthy();
    expect(shown()).toEqual([store.message, token.message]);
    await act(async () => {
      fireEvent.click(screen.getAllByLabelText("Close notice")[0]!);
      await flush();
    });
    expect(shown()).toEqual([token.message]);

    // A closed notice stays closed in a new page.
    view.unmount();
    renderFrame();
    await advance(0);
    expect(shown()).toEqual([token.message]);
  });

  const failure = () => screen.queryByTestId("sidecar-failure");
  const exited = {
    code: "sidecar.exited",
    details: {
      context: {
        reason: "exit code: 1",
        stderr_tail: Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join("\n"),
      },
    },
  };

  it.each([
    ["a sidecar that never attaches", [], 10_000, "The background service is not running", null],
    [
      "a sidecar that cannot be spawned",
      [{ code: "sidecar.spawn_failed", details: { context: { error: "No such file or directory (os error 2)" } } }],
      1_000,
      "The background service could not be started",
      "Starting its Python interpreter failed: No such file or directory (os error 2).",
    ],
    [
      "a sidecar that exits at start",
      [exited],
      1_000,
      "The background service stopped unexpectedly",
      "Its process ended (exit code: 1).",
    ],
  ])("%s shows the failure screen instead of Loading…", async (_n, reports, after, title, what) => {
    bridge.reject("status_snapshot", '{"code":"sidecar.no_writer"}');
    renderFrame();
    await advance(0);
    for (const r of reports) act(() => bridge.emit("sidecar-failure", r));
    await advance(after - 1);
    expect(failure()).toBeNull();
    await advance(1);
    expect(failure()).toBeTruthy();
    expect(screen.getByRole("heading").textContent).toBe(title);
    if (what) expect(screen.getByText(what)).toBeTruthy();
    expect(screen.getByText("Retry")).toBeTruthy();
    expect(screen.getByText("Quit")).toBeTruthy();
  });

  it("shows the last lines of the error output, and goes once the sidecar answers", async () => {
    let answer: () => unknown = () => Promise.reject(JSON.stringify(exited));
    bridge.on("status_snapshot", () => answer());
    renderFrame();
    await advance(1_000);
    const tail = failure()!.querySelector("pre")!.textContent!.split("\n");
    expect(tail).toEqual(Array.from({ length: 12 }, (_, i) => `line ${i + 9}`));
    answer = () => ({ auth: { session_state: "signed_in" } });
    await advance(1_000);
    expect(failure()).toBeNull();
    expect(screen.getByTestId("app-frame")).toBeTruthy();
  });

  it("a hung read explains itself after the time limit; Retry waits again", async () => {
    bridge.on("status_snapshot", () => new Promise(() => undefined));
    renderFrame();
    await advance(10_000);
    expect(screen.getByRole("heading").textContent).toBe("The background service is not answering");
    fireEvent.click(screen.getByText("Retry"));
    expect(failure()).toBeNull();
    expect(screen.getByText("Loading…")).toBeTruthy();
    expect(bridge.callsOf("status_snapshot")).toHaveLength(2);
    await advance(10_000);
    expect(failure()).toBeTruthy();
    fireEvent.click(screen.getByText("Quit"));
    await advance(0);
    expect(bridge.callsOf("app_quit")).toHaveLength(1);
  });

  it("a failure while signed in covers the frame and keeps the page below mounted", async () => {
    let answer: () => unknown = () => ({ auth: { session_state: "signed_in" } });
    bridge.on("status_snapshot", () => answer());
    renderFrame("/kessop");
    await advance(0);
    answer = () => Promise.reject(JSON.stringify(exited));
    await advance(15_000);
    expect(failure()).toBeNull();
    await advance(1_000);
    expect(failure()).toBeTruthy();
    expect(screen.getByText("kessop page")).toBeTruthy();
  });

  it("a sidecar restart that recovers at once shows nothing", async () => {
    let n = 0;
    bridge.on("status_snapshot", () =>
      ++n === 2 ? Promise.reject(JSON.stringify(exited)) : { auth: { session_state: "signed_in" } },
    );
    renderFrame();
    await advance(0);
    act(() => bridge.emit("sidecar-failure", exited));
    await advance(15_000);
    await advance(1_000);
    expect(n).toBe(3);
    await advance(20_000);
    expect(failure()).toBeNull();
  });

  it("sign-out shows the gate at once while the cloud holds the revocation", async () => {
    const claims = btoa(JSON.stringify({ jti: "J1" })).replace(/=+$/, "");
    let signedIn = true;
    bridge
      .on("status_snapshot", () => ({ auth: { session_state: signedIn ? "signed_in" : "not_signed_in" } }))
      .reply("auth_get_token", `eyJhbGciOiJIUzI1NiJ9.${claims}.sig`)
      .reply("auth_refresh", { jwt: "eyJhbGciOiJIUzI1NiJ9.e30.sig", exp: 1 })
      .on("auth_revoke", () => new Promise(() => undefined))
      .on("auth_clear_jwt", () => {
        signedIn = false;
        return null;
      });
    renderFrame();
    await advance(0);
    fireEvent.keyDown(screen.getByLabelText("User menu"), { key: "Enter" });
    await advance(0);
    fireEvent.click(screen.getByText("Sign out"));
    expect(screen.getByTestId("signin-gate")).toBeTruthy();
    await advance(0);
    expect(bridge.callsOf("auth_revoke")).toHaveLength(1);
    expect(bridge.callsOf("auth_clear_jwt")).toHaveLength(1);
    // The gate holds through the next reads, which now see no session.
    await advance(15_000);
    expect(screen.getByTestId("signin-gate")).toBeTruthy();
  });

  it("a read asked for before the sign-out cannot bring the frame back", async () => {
    let answerFirst: (v: unknown) => void = () => undefined;
    let n = 0;
    bridge.on("status_snapshot", () => {
      n += 1;
      if (n === 1) return { auth: { session_state: "signed_in" } };
      if (n === 2) return new Promise((r) => (answerFirst = r));
      return { auth: { session_state: "not_signed_in" } };
    });
    renderFrame();
    await advance(0);
    await advance(15_000);
    expect(n).toBe(2);
    fireEvent.keyDown(screen.getByLabelText("User menu"), { key: "Enter" });
    await advance(0);
    fireEvent.click(screen.getByText("Sign out"));
    await advance(0);
    await act(async () => answerFirst({ auth: { session_state: "signed_in" } }));
    await advance(0);
    expect(screen.getByTestId("signin-gate")).toBeTruthy();
  });

  it("a stored token is read at once, without waiting for the next poll", async () => {
    let signedIn = false;
    bridge
      .on("status_snapshot", () => ({ auth: { session_state: signedIn ? "signed_in" : "not_signed_in" } }))
      .on("auth_store_token", () => {
        signedIn = true;
        return null;
      });
    renderFrame();
    await advance(0);
    fireEvent.click(screen.getByText("Use auth token"));
    fireEvent.change(screen.getByPlaceholderText("Paste your token here…"), { target: { value: "eyJh.eyJi.sig" } });
    fireEvent.click(screen.getByText("Sign in with token"));
    await advance(0);
    expect(screen.getByTestId("app-frame")).toBeTruthy();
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
    expect(bridge.listenerCount("deep-link-refused")).toBe(0);
  });

  it("shows a refused link with its reason and stays where it is", async () => {
    const bridge = installBridge().reply("deep_link_consume_pending", null);
    render(
      <MemoryRouter initialEntries={["/"]}>
        <PickupListener />
        <Where />
        <Toaster />
      </MemoryRouter>,
    );
    await act(() => flush(10));
    act(() => bridge.emit("deep-link-refused", { url: "corvane://run", reason: "unknown API type: <b>x</b>" }));
    expect(await screen.findByText("Link refused")).toBeTruthy();
    expect(screen.getByText("corvane://run: unknown API type: <b>x</b>")).toBeTruthy();
    expect(document.querySelector("b")).toBeNull();
    expect(screen.getByTestId("where").textContent).toBe("/ null");
  });

  it("shows a refusal that waited for the page once, beside the same one as an event", async () => {
    const waiting = { id: 7, url: "corvane://RUN", reason: "unknown command: RUN" };
    const bridge = installBridge().reply("deep_link_consume_refused", [waiting]);
    render(
      <MemoryRouter initialEntries={["/"]}>
        <PickupListener />
        <Toaster />
      </MemoryRouter>,
    );
    await act(() => flush(10));
    expect(await screen.findByText("corvane://RUN: unknown command: RUN")).toBeTruthy();
    // The page asks only once it listens, so nothing refused in between is missed.
    expect(bridge.callsOf("deep_link_consume_refused")).toHaveLength(1);
    bridge.reply("deep_link_consume_refused", []);
    act(() => bridge.emit("deep-link-refused", waiting));
    act(() =>
      bridge.emit("deep-link-refused", {
        id: 8,
        url: "corvane://run",
        reason: "missing required parameter: downloadUrl",
      }),
    );
    await act(() => flush(10));
    expect(await screen.findByText("corvane://run: missing required parameter: downloadUrl")).toBeTruthy();
    expect(screen.getAllByText("corvane://RUN: unknown command: RUN")).toHaveLength(1);
    // Each event takes the program's pending list, so a reload would show nothing again.
    expect(bridge.callsOf("deep_link_consume_refused")).toHaveLength(3);
  });

  it.each<[RefusedLink, string]>([
    [
      { url: "corvane://run", reason: "missing required parameter: downloadUrl" },
      "corvane://run: missing required parameter: downloadUrl",
    ],
    [{}, "a corvane:// link: no reason given"],
    [
      {
        url: "corvane://run",
        reason: "IPC call failed: sidecar returned error: gen.pickup_failed",
        detail: "download failed: HTTP 404",
      },
      "corvane://run: Couldn't download the bundle. The bundle from Velloc couldn't be downloaded or unpacked. " +
        "Check your connection and open the link from Velloc again. (download failed: HTTP 404)",
    ],
    [
      { url: "corvane://run", reason: "IPC call failed: sidecar shut down before response arrived" },
      "corvane://run: IPC call failed: sidecar shut down before response arrived",
    ],
  ])("refused_link_text(%j)", (r, text) => {
    expect(refused_link_text(r)).toBe(text);
  });
});
