import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge, type FakeBridge } from "@/test/bridge";
import { count_key, useTableCounts } from "./useTableCounts";

// One observer, driven by hand: show(el) reports that half of el became visible.
const observed = new Set<Element>();
let callback: IntersectionObserverCallback | null = null;
class FakeObserver {
  constructor(cb: IntersectionObserverCallback) {
    callback = cb;
  }
  observe(el: Element) {
    observed.add(el);
  }
  unobserve(el: Element) {
    observed.delete(el);
  }
  disconnect() {
    observed.clear();
  }
}
const show = (...els: Element[]) =>
  act(() =>
    callback!(
      els.map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry),
      {} as IntersectionObserver,
    ),
  );

let bridge: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("IntersectionObserver", FakeObserver);
  bridge = installBridge();
  bridge.on("db_row_counts", (a) => ({
    counts: (a!.pairs as { schema: string; table: string }[])
      .filter((p) => p.table !== "gone")
      .map((p) => ({ schema: p.schema, name: p.table, rowCount: 7 })),
  }));
  bridge.reject("db_column_counts", "boom");
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  observed.clear();
});

const settle = () =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(200);
  });

describe("useTableCounts", () => {
  it("batches rows seen within 200 ms, once each, and marks what the replies lack", async () => {
    const { result } = renderHook(() => useTableCounts());
    const a = document.createElement("div");
    const b = document.createElement("div");
    result.current.register(count_key("s", "a"), a);
    result.current.register(count_key("s", "gone"), b);
    show(a);
    show(b);
    expect(result.current.getMetadata(count_key("s", "a"))).toBeUndefined();
    await settle();
    expect(bridge.callsOf("db_row_counts")).toHaveLength(1);
    expect(bridge.callsOf("db_row_counts")[0]!.args).toEqual({
      pairs: [
        { schema: "s", table: "a" },
        { schema: "s", table: "gone" },
      ],
      noCache: false,
    });
    expect(result.current.getMetadata(count_key("s", "a"))).toEqual({ rowCount: 7, columnCount: "missing" });
    expect(result.current.getMetadata(count_key("s", "gone"))).toEqual({ rowCount: "missing", columnCount: "missing" });
    show(a);
    await settle();
    expect(bridge.callsOf("db_row_counts")).toHaveLength(1);
  });

  it("refresh sends its whole batch past the cache", async () => {
    const { result } = renderHook(() => useTableCounts());
    const a = document.createElement("div");
    result.current.register(count_key("s", "a"), a);
    show(a);
    await settle();
    act(() => result.current.refresh(count_key("s", "a")));
    await settle();
    const calls = bridge.callsOf("db_row_counts");
    expect(calls).toHaveLength(2);
    expect(calls[1]!.args).toMatchObject({ noCache: true });
  });
});
