import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge, type FakeBridge } from "@/test/bridge";
import { DRAFTS_CHANGED, DRAFTS_EVICTED, useDrafts, type DraftRecord } from "./useDrafts";

const listed: DraftRecord = { draft_id: "d1", name: "postgres", state: {}, revision: 3, last_step: 2 };

let bridge: FakeBridge;
let list: DraftRecord[];

beforeEach(() => {
  vi.useFakeTimers();
  list = [listed];
  bridge = installBridge();
  bridge.on("drafts_list", () => ({ drafts: list }));
  bridge.reply("drafts_save", { draft_id: "d1" });
});
afterEach(() => vi.useRealTimers());

async function mounted() {
  const hook = renderHook(() => useDrafts());
  await act(async () => {
    await vi.runAllTimersAsync();
  });
  return hook;
}

const payloads = () =>
  bridge.callsOf("drafts_save").map((c) => (c.args as { payload: Record<string, unknown> }).payload);

describe("useDrafts", () => {
  it("sends one save for three changes within the debounce, with the last state", async () => {
    const { result } = await mounted();
    const settled: string[] = [];
    for (const n of [1, 2, 3]) {
      void result.current.saveDraft("d1", { n }, 4).then(() => settled.push(`save ${n}`));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(500);
      });
    }
    expect(payloads()).toHaveLength(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1500);
    });
    expect(payloads()).toEqual([
      { draft_id: "d1", name: "postgres", state: { n: 3 }, revision: 4, base_revision: 3, last_step: 4 },
    ]);
    expect(settled).toEqual(["save 3"]);
  });

  it("saves an unlisted draft as a first revision without a name", async () => {
    const { result } = await mounted();
    void result.current.saveDraft("other", { a: 1 }, 1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(payloads()).toEqual([{ draft_id: "other", state: { a: 1 }, revision: 1, base_revision: 0, last_step: 1 }]);
  });

  it("announces an eviction after the change", async () => {
    bridge.reply("drafts_save", { draft_id: "d1", _evicted_draft_id: "old" });
    const { result } = await mounted();
    const events: string[] = [];
    const onChanged = () => events.push("changed");
    const onEvicted = (e: Event) => events.push(`evicted ${(e as CustomEvent).detail}`);
    window.addEventListener(DRAFTS_CHANGED, onChanged);
    window.addEventListener(DRAFTS_EVICTED, onEvicted);
    try {
      void result.current.saveDraft("d1", {}, 1);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2000);
      });
    } finally {
      window.removeEventListener(DRAFTS_CHANGED, onChanged);
      window.removeEventListener(DRAFTS_EVICTED, onEvicted);
    }
    expect(events).toEqual(["changed", "evicted old"]);
  });

  it("announces an eviction that a new draft's save caused", async () => {
    bridge.reply("drafts_save", { draft_id: "new", _evicted_draft_id: "oldest" });
    const { result } = await mounted();
    const evicted: string[] = [];
    const onEvicted = (e: Event) => evicted.push((e as CustomEvent).detail);
    window.addEventListener(DRAFTS_EVICTED, onEvicted);
    try {
      await act(async () => {
        await result.current.createDraft({});
      });
    } finally {
      window.removeEventListener(DRAFTS_EVICTED, onEvicted);
    }
    expect(evicted).toEqual(["oldest"]);
  });

  it("renames at once, and not at all for an unknown draft", async () => {
    const { result } = await mounted();
    await act(async () => {
      await result.current.renameDraft("missing", "x");
    });
    expect(payloads()).toHaveLength(0);
    await act(async () => {
      await result.current.renameDraft("d1", "Sales API");
    });
    expect(payloads()).toEqual([
      { draft_id: "d1", name: "Sales API", state: {}, revision: 4, base_revision: 3, last_step: 2 },
    ]);
  });

  it("renames a draft listed as a summary with its whole state, fetched first", async () => {
    list = [{ ...listed, state: { selectedDb: "postgres" }, state_omitted: true }];
    bridge.on("drafts_get", () => ({ ...listed, state: { selectedDb: "postgres", notes: "big" } }));
    const { result } = await mounted();
    await act(async () => {
      await result.current.renameDraft("d1", "Sales API");
    });
    expect(bridge.callsOf("drafts_get").map((c) => c.args)).toEqual([{ draftId: "d1", ownerSub: undefined }]);
    expect(payloads()).toEqual([
      {
        draft_id: "d1",
        name: "Sales API",
        state: { selectedDb: "postgres", notes: "big" },
        revision: 4,
        base_revision: 3,
        last_step: 2,
      },
    ]);
  });

  it("reloads the list after a failed save, so the next save builds on the current revision", async () => {
    const { result } = await mounted();
    bridge.reject("drafts_save", "sidecar returned error: drafts.sync_conflict");
    list = [{ ...listed, revision: 4 }];
    const failure = result.current.saveDraft("d1", { n: 1 }, 2).catch((e: { code: string }) => e.code);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(await failure).toBe("drafts.sync_conflict");
    bridge.reply("drafts_save", { draft_id: "d1" });
    void result.current.saveDraft("d1", { n: 1 }, 2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(payloads()[1]).toMatchObject({ revision: 5, base_revision: 4 });
  });

  it("creates a draft named after the moment, at revision 1", async () => {
    const { result } = await mounted();
    await act(async () => {
      await result.current.createDraft({ selectedDb: "postgres" });
    });
    const [p] = payloads();
    expect(p).toMatchObject({ state: { selectedDb: "postgres" }, revision: 1, base_revision: 0, last_step: 0 });
    expect(String(p!.name)).toMatch(/^Untitled draft \u2013 \S/);
    expect(String(p!.draft_id)).toMatch(/^[0-9a-f-]{36}$/);
  });
});
