import { act, render } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, flush, installBridge } from "@/test/bridge";

// A terminal that keeps what it was given, in place of the canvas one jsdom cannot draw.
const written = new Map<HTMLElement, string[]>();
vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    el: HTMLElement | null = null;
    loadAddon() {}
    open(el: HTMLElement) {
      this.el = el;
      written.set(el, []);
    }
    writeln(line: string) {
      if (this.el) written.get(this.el)!.push(line);
    }
    dispose() {}
  },
}));
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    fit() {}
  },
}));

const { LogTerminal } = await import("./LogTerminal");

const box = (view: ReturnType<typeof render>) =>
  view.container.querySelector<HTMLElement>("[data-testid=log-terminal]")!;
const lines = (view: ReturnType<typeof render>) => written.get(box(view)) ?? [];

describe("log view", () => {
  let bridge: FakeBridge;
  let next: number;
  beforeEach(() => {
    written.clear();
    next = 0;
    bridge = installBridge().on("stream_open", () => `sub-${++next}`);
  });

  it("follows its own tail, and closing the view cancels it", async () => {
    const view = render(<LogTerminal record={{ generationId: "g1" }} />);
    await act(() => flush(10));
    expect(bridge.callsOf("stream_open")[0]!.args).toEqual({
      cmd: "servers.log_tail",
      payload: { generation_id: "g1", tail_lines: 200 },
    });
    expect(box(view).dataset.following).toBe("true");
    await act(async () => {
      bridge.emit("sub:sub-1", { lines: ["listening on 8001  ", "GET /health"] });
      bridge.emit("sub:sub-1", { error: { code: "sidecar.exited" } });
      await flush();
    });
    expect(lines(view)).toEqual(["listening on 8001", "GET /health", "[error: sidecar.exited]"]);
    view.unmount();
    await act(() => flush());
    expect(bridge.callsOf("stream_cancel").map((c) => c.args)).toEqual([{ subId: "sub-1" }]);
    expect(bridge.listenerCount("sub:sub-1")).toBe(0);
  });

  it("two open views of one server never see each other's lines", async () => {
    const a = render(<LogTerminal record={{ generationId: "g1" }} />);
    const b = render(<LogTerminal record={{ generationId: "g1" }} />);
    await act(() => flush(10));
    await act(async () => {
      bridge.emit("sub:sub-1", { lines: ["one"] });
      bridge.emit("sub:sub-2", { lines: ["one"] });
      await flush();
    });
    expect(lines(a)).toEqual(["one"]);
    expect(lines(b)).toEqual(["one"]);
  });

  it("a tail that cannot be opened says so in the view", async () => {
    bridge.reject("stream_open", "ipc channel closed");
    const view = render(<LogTerminal record={{ generationId: "g1" }} />);
    await act(() => flush(10));
    expect(lines(view)).toEqual(["[error: internal]"]);
  });
});
