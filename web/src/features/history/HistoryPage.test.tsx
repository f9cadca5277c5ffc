import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installBridge, type FakeBridge } from "@/test/bridge";
import { HistoryDetailPage } from "./HistoryDetailPage";
import { HistoryPage } from "./HistoryPage";

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  bridge = installBridge();
  bridge.reply("status_snapshot", { is_cloud_signed_in: false, online: true });
});

afterEach(() => {
  vi.useRealTimers();
});

const page = () =>
  render(
    <MemoryRouter>
      <HistoryPage />
    </MemoryRouter>,
  );

describe("HistoryPage", () => {
  it("shows a failed list as a failure with a retry, never as an empty history", async () => {
    let fail = true;
    bridge.on("history_list", () =>
      fail
        ? Promise.reject('{"code":"sidecar.no_writer"}')
        : { items: [{ generation_id: "g-1", status: "success", source: "local" }], total: 1 },
    );
    page();
    await act(() => flush(10));
    expect(screen.getByRole("alert").textContent).toContain("Couldn't load the history");
    expect(screen.queryByText("No generations yet")).toBeNull();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: /Retry/ }));
    await act(() => flush(10));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Showing 1 generation")).toBeTruthy();
  });

  it("keeps the newest search's answer when an older one arrives last", async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    bridge.on("history_list", (args) => {
      const q = String((args?.payload as { q?: string }).q ?? "");
      return new Promise((resolve) => (pending[q] = resolve));
    });
    page();
    await act(() => flush());
    fireEvent.change(screen.getByLabelText("Search history"), { target: { value: "new" } });
    await act(() => flush());
    pending["new"]!({ items: [{ generation_id: "from-new", status: "success" }] });
    await act(() => flush());
    pending[""]!({ items: [{ generation_id: "from-old", status: "success" }] });
    await act(() => flush());
    expect(screen.queryByText("from-old")).toBeNull();
    expect(screen.getAllByRole("row")).toHaveLength(2);
  });

  it("never claims a sync that did not happen", async () => {
    bridge.reply("status_snapshot", { is_cloud_signed_in: true, online: true, last_sync_at: null });
    bridge.reply("history_list", { items: [] });
    page();
    await act(() => flush(10));
    expect(screen.getByText("Not synced yet")).toBeTruthy();
    expect(screen.queryByText(/Synced ·/)).toBeNull();
  });
});

const StubServerTab = ({ record }: { record: { generationId: string } }) => <p>server of {record.generationId}</p>;

describe("HistoryDetailPage", () => {
  const detail = (id: string) =>
    render(
      <MemoryRouter initialEntries={[`/history/${id}`]}>
        <Routes>
          <Route path="history/:generationId" element={<HistoryDetailPage serverTab={StubServerTab} />} />
        </Routes>
      </MemoryRouter>,
    );

  it("shows the record's facts, the id as title without a name", async () => {
    bridge.reply("history_get", {
      generation_id: "g-9",
      generator_type: "rest",
      db_kind: "postgres",
      status: "success",
      table_selections: '["orders",{"table":"users"}]',
      generation_hash: "a".repeat(64),
    });
    detail("g-9");
    await act(() => flush(10));
    expect(screen.getByRole("heading").textContent).toBe("g-9");
    expect(screen.getByText("orders, users")).toBeTruthy();
    expect(screen.getByText(`${"a".repeat(12)}…`)).toBeTruthy();
    expect(bridge.callsOf("history_get")[0]!.args).toEqual({ genId: "g-9" });
  });

  it("names a failed load by its code", async () => {
    bridge.reject("history_get", '{"code":"history.not_found"}');
    detail("nope");
    await act(() => flush(10));
    expect(screen.getByText("history.not_found")).toBeTruthy();
  });
});
