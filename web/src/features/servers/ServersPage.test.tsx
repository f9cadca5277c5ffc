import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { Toaster } from "sonner";
import { beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { RunningServersPill } from "./RunningServersPill";
import { ServersPage } from "./ServersPage";

const running = {
  generation_id: "g1",
  server_key: "orders_rest",
  display_name: "Orders",
  status: "running",
  port: 8001,
  uptime_s: 42,
};
const stopped = { generation_id: "g2", server_key: "notes_rest", display_name: "Notes", status: "stopped", port: 8002 };

function page() {
  return render(
    <MemoryRouter>
      <RunningServersPill />
      <ServersPage />
      <Toaster />
    </MemoryRouter>,
  );
}

describe("servers page", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge().reply("servers_list", { servers: [running, stopped] });
  });

  it("counts and shows only running servers as running", async () => {
    page();
    await act(() => flush());
    expect(screen.getByText("1 server running")).toBeTruthy();
    expect(screen.getByText("active", { exact: false }).textContent).toBe("1 active");
    const rows = screen.getAllByTestId("server-row").map((r) => r.textContent);
    expect(rows[0]).toContain(":8001");
    expect(rows[0]).toContain("up 42s");
    expect(rows[1]).toContain("stopped");
    expect(rows[1]).not.toContain(":8002");
  });

  it("a server that did not come back after a sidecar restart shows why and can be removed", async () => {
    const lost = { ...stopped, stop_reason: "it did not answer on port 8002 after the sidecar restarted" };
    bridge.reply("servers_list", { servers: [running, lost] }).reply("servers_stop", { stopped: true });
    page();
    await act(() => flush());
    const rows = screen.getAllByTestId("server-row");
    expect(rows[1]!.textContent).toContain(
      "Could not come back: it did not answer on port 8002 after the sidecar restarted",
    );
    expect(rows[0]!.querySelector("[data-testid=server-stop-reason]")).toBeNull();
    await act(async () => {
      fireEvent.click(rows[1]!);
      await flush();
    });
    bridge.reply("servers_list", { servers: [running] });
    await act(async () => {
      fireEvent.click(screen.getByText("Remove"));
      await flush();
    });
    expect(bridge.callsOf("servers_stop").at(-1)!.args).toEqual({ generationId: "g2" });
    expect(screen.getAllByTestId("server-row")).toHaveLength(1);
  });

  it("a first failed read shows the failure, not an empty list", async () => {
    bridge.reject("servers_list", '{"code":"sidecar.no_writer"}');
    page();
    await act(() => flush());
    expect(screen.getByRole("alert").textContent).toContain("sidecar.no_writer");
    expect(screen.queryByText("No preview servers running.")).toBeNull();
    bridge.reply("servers_list", { servers: [] });
    await act(async () => {
      fireEvent.click(screen.getByText("Retry"));
      await flush();
    });
    expect(screen.getByText("No preview servers running.")).toBeTruthy();
  });

  it("a stop shows the server stopped at once; a failed stop is shown", async () => {
    bridge.reply("history_get", { generation_id: "g1", generator_type: "rest", table_selections: '["orders"]' });
    page();
    await act(() => flush());
    await act(async () => {
      fireEvent.click(screen.getAllByTestId("server-row")[0]!);
      await flush();
    });
    expect(screen.getByTestId("server-detail")).toBeTruthy();
    expect(screen.getByText("Docs").getAttribute("href")).toBe("/docs/rest/orders");

    // A plain-text failure takes the view's own title.
    bridge.reject("servers_stop", "servers_stop requires either `generationId` or `serverKey`");
    await act(async () => {
      fireEvent.click(screen.getByText("Stop"));
      await flush();
    });
    expect(await screen.findByText("Failed to stop server")).toBeTruthy();
    expect(screen.getByText("1 server running")).toBeTruthy();

    bridge.reply("servers_stop", { stopped: true });
    bridge.reply("servers_list", { servers: [{ ...running, status: "stopped" }, stopped] });
    await act(async () => {
      fireEvent.click(screen.getByText("Stop"));
      await flush();
    });
    expect(bridge.callsOf("servers_stop").at(-1)!.args).toEqual({ generationId: "g1" });
    expect(screen.queryByText("1 server running")).toBeNull();
    expect(screen.getAllByTestId("server-row")[0]!.textContent).toContain("stopped");
  });
});
