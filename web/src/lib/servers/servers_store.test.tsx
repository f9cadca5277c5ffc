import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { find_entry, has_drifted, is_active, running_for_table, servers_of, type ServerEntry } from "./server_entry";
import {
  SERVERS_POLL_MS,
  note_started,
  note_stopped,
  reset_servers_store,
  servers_store,
  useServers,
} from "./servers_store";

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

function Reader({ onRender }: { onRender?: (n: number) => void }) {
  const { servers } = useServers();
  onRender?.(servers.length);
  return <span>{servers.length}</span>;
}

describe("servers store polling", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = installBridge().reply("servers_list", { servers: [{ generation_id: "g1", status: "running" }] });
    setVisibility("visible");
  });
  afterEach(() => {
    reset_servers_store();
    vi.useRealTimers();
  });

  it("one timer and one listener however many views use it", async () => {
    const first = render(<Reader />);
    await act(() => flush());
    expect(bridge.callsOf("servers_list")).toHaveLength(1);
    first.unmount();
    render(<Reader />);
    render(<Reader />);
    await act(() => flush());
    // A later view sees the current list and asks for nothing of its own.
    expect(bridge.callsOf("servers_list")).toHaveLength(1);
    await act(async () => {
      vi.advanceTimersByTime(SERVERS_POLL_MS);
      await flush();
    });
    expect(bridge.callsOf("servers_list")).toHaveLength(2);
    expect(servers_store.getState().servers).toHaveLength(1);
  });

  it("asks nothing while hidden and at once when shown again", async () => {
    render(<Reader />);
    await act(() => flush());
    setVisibility("hidden");
    await act(async () => {
      vi.advanceTimersByTime(SERVERS_POLL_MS * 3);
      await flush();
    });
    expect(bridge.callsOf("servers_list")).toHaveLength(1);
    await act(async () => {
      setVisibility("visible");
      await flush();
    });
    expect(bridge.callsOf("servers_list")).toHaveLength(2);
  });

  it("a failed first read is a failure, not an empty list; a later failure keeps the list", async () => {
    bridge.reject("servers_list", '{"code":"sidecar.no_writer"}');
    await act(() => servers_store.getState().refresh());
    expect(servers_store.getState()).toMatchObject({ loaded: false, lastError: "sidecar.no_writer", servers: [] });
    bridge.reply("servers_list", { servers: [{ generation_id: "g1", status: "running" }] });
    await act(() => servers_store.getState().refresh());
    expect(servers_store.getState()).toMatchObject({ loaded: true, lastError: null });
    bridge.reject("servers_list", "ipc channel closed");
    await act(() => servers_store.getState().refresh());
    expect(servers_store.getState().lastError).toBe("internal");
    expect(servers_store.getState().servers).toHaveLength(1);
  });
});

describe("local changes against reads under way", () => {
  let bridge: FakeBridge;
  let answer: (v: unknown) => void;
  beforeEach(() => {
    bridge = installBridge();
    servers_store.setState({
      servers: [{ generation_id: "g1", server_key: "orders_rest", status: "running", port: 8001 }],
      loaded: true,
    });
  });
  afterEach(() => reset_servers_store());

  const slowList = () =>
    bridge.on(
      "servers_list",
      () =>
        new Promise((resolve) => {
          answer = resolve;
        }),
    );

  it("a stop is not undone by a read that began before it", async () => {
    slowList();
    const before = servers_store.getState().refresh();
    note_stopped("g1");
    expect(servers_store.getState().servers[0]!.status).toBe("stopped");
    answer({ servers: [{ generation_id: "g1", status: "running" }] });
    await before;
    expect(servers_store.getState().servers[0]!.status).toBe("stopped");
    // A read asked after the stop is taken.
    bridge.reply("servers_list", { servers: [] });
    await servers_store.getState().refresh();
    expect(servers_store.getState().servers).toEqual([]);
  });

  it("an older answer never replaces a newer one", async () => {
    slowList();
    const older = servers_store.getState().refresh();
    const first = answer;
    const newer = servers_store.getState().refresh();
    answer({ servers: [{ generation_id: "new" }] });
    await newer;
    first({ servers: [{ generation_id: "old" }] });
    await older;
    expect(servers_store.getState().servers.map((e) => e.generation_id)).toEqual(["new"]);
  });

  it.each([
    ["merges into the entry of its key", { generation_id: "g2", server_key: "orders_rest", port: 9000 }, ["g2"], 9000],
    ["adds an unknown server", { generation_id: "g3", server_key: "notes_rest", port: 9100 }, ["g1", "g3"], 8001],
  ])("a start reply %s", (_n, reply, ids, firstPort) => {
    note_started(reply);
    const list = servers_store.getState().servers;
    expect(list.map((e) => e.generation_id)).toEqual(ids);
    expect(list[0]!.port).toBe(firstPort);
    expect(list.every((e) => e.status === "running")).toBe(true);
  });

  it.each([null, "x", { port: 1 }, { generation_id: "" }])(
    "a start reply without an id changes nothing: %j",
    (reply) => {
      note_started(reply);
      expect(servers_store.getState().servers).toHaveLength(1);
    },
  );
});

describe("entry facts", () => {
  it.each([
    ["running", true],
    ["starting", true],
    ["stopped", false],
    ["exited", false],
    [undefined, false],
  ])("status %s active: %s", (status, active) => {
    expect(is_active({ status })).toBe(active);
  });

  it.each([
    [{ start_hash: "a", current_hash: "b" }, true],
    [{ start_hash: "a", current_hash: "a" }, false],
    [{ start_hash: "a", current_hash: null }, false],
    [{ start_hash: null, current_hash: "" }, false],
  ])("drift of %j is %s", (e, drifted) => {
    expect(has_drifted(e)).toBe(drifted);
  });

  const list: ServerEntry[] = [
    { generation_id: "g1", server_key: "orders_rest", status: "running" },
    { generation_id: "g2", server_key: "g2key", status: "stopped" },
    { generation_id: null, server_key: "loose", status: "running" },
  ];
  it.each([
    ["by generation id", "g2", "nope", "g2"],
    ["by server key", undefined, "orders_rest", "g1"],
    ["by a key given as the id", "loose", undefined, null],
    ["none", "zz", "zz_rest", undefined],
  ])("find_entry %s", (_n, id, key, found) => {
    const e = find_entry(list, id, key);
    expect(e === undefined ? undefined : e.generation_id).toBe(found);
  });

  it("the running server of a table", () => {
    expect(running_for_table(list, "ORDERS", "rest")?.generation_id).toBe("g1");
    expect(running_for_table(list, "g2", "key")).toBeUndefined();
  });

  it.each([null, {}, { servers: {} }, { servers: [1, null, { port: 2 }] }])("servers_of(%j)", (reply) => {
    expect(servers_of(reply).every((e) => typeof e === "object")).toBe(true);
  });
});
