import { beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { subscribe } from "./client";
import { ApiError } from "./errors";

const ID = "sub-1";

async function collect<T>(it: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = [];
  for await (const x of it) out.push(x);
  return out;
}

describe("subscribe", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
    bridge.reply("stream_open", ID);
  });

  it("opens the stream with cmd and payload and listens to its two events", async () => {
    const h = await subscribe("grpc.invoke_bidi", { a: 1 });
    expect(bridge.callsOf("stream_open")[0]!.args).toEqual({ cmd: "grpc.invoke_bidi", payload: { a: 1 } });
    expect(h.id).toBe(ID);
    expect(bridge.listenerCount(`sub:${ID}`)).toBe(1);
    expect(bridge.listenerCount(`sub:${ID}:end`)).toBe(1);
  });

  it("yields items that arrived before the first read, in order, then done", async () => {
    const h = await subscribe("m", {});
    bridge.emit(`sub:${ID}`, { n: 1 });
    bridge.emit(`sub:${ID}`, { error: { code: "x.y" } });
    bridge.emit(`sub:${ID}`, { n: 3 });
    bridge.emit(`sub:${ID}:end`, null);
    await expect(collect(h.stream)).resolves.toEqual([{ n: 1 }, { error: { code: "x.y" } }, { n: 3 }]);
    expect(bridge.listenerCount(`sub:${ID}`)).toBe(0);
    expect(bridge.listenerCount(`sub:${ID}:end`)).toBe(0);
  });

  it("hands an item to a waiting reader", async () => {
    const h = await subscribe("m", {});
    const it = h.stream[Symbol.asyncIterator]();
    const next = it.next();
    bridge.emit(`sub:${ID}`, "a");
    await expect(next).resolves.toEqual({ value: "a", done: false });
    const last = it.next();
    bridge.emit(`sub:${ID}:end`, null);
    await expect(last).resolves.toEqual({ value: undefined, done: true });
  });

  it("cancel while the reader waits ends the wait; queued items stay readable", async () => {
    const h = await subscribe("m", {});
    const it = h.stream[Symbol.asyncIterator]();
    const waiting = it.next();
    await h.cancel();
    await expect(waiting).resolves.toMatchObject({ done: true });
    expect(bridge.callsOf("stream_cancel")[0]!.args).toEqual({ subId: ID });
    expect(bridge.listenerCount(`sub:${ID}`)).toBe(0);

    const h2 = await subscribe("m", {});
    bridge.emit(`sub:${ID}`, 1);
    await h2.cancel();
    await expect(collect(h2.stream)).resolves.toEqual([1]);
  });

  it("a failed cancel rejects and keeps the listeners", async () => {
    bridge.reject("stream_cancel", "no such subscription: sub-1");
    const h = await subscribe("m", {});
    const e = await h.cancel().catch((x: unknown) => x);
    expect(e).toMatchObject({ code: "internal" });
    expect(bridge.listenerCount(`sub:${ID}`)).toBe(1);
  });

  it("leaving the loop early detaches without ending the backend stream", async () => {
    const h = await subscribe("m", {});
    bridge.emit(`sub:${ID}`, 1);
    bridge.emit(`sub:${ID}`, 2);
    for await (const x of h.stream) {
      expect(x).toBe(1);
      break;
    }
    expect(bridge.listenerCount(`sub:${ID}`)).toBe(0);
    expect(bridge.callsOf("stream_cancel")).toHaveLength(0);
    expect(bridge.callsOf("stream_end")).toHaveLength(0);
  });

  it("sendFrame and end write to the stream by id", async () => {
    const h = await subscribe("m", {});
    await h.sendFrame({ x: 1 });
    await h.end();
    expect(bridge.callsOf("stream_send_frame")[0]!.args).toEqual({ subId: ID, payload: { x: 1 } });
    expect(bridge.callsOf("stream_end")[0]!.args).toEqual({ subId: ID });
    // Items still arrive after the page's side is closed.
    bridge.emit(`sub:${ID}`, "late");
    bridge.emit(`sub:${ID}:end`, null);
    await expect(collect(h.stream)).resolves.toEqual(["late"]);
  });

  it("a failed open rejects with the ApiError and attaches nothing", async () => {
    bridge.reject("stream_open", "ipc channel closed");
    const e = await subscribe("m", {}).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect(e).toMatchObject({ code: "internal", details: { context: { rawError: "ipc channel closed" } } });
    await flush();
    expect(bridge.listeners.size).toBe(0);
  });
});
