import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { Toaster } from "sonner";
import { beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { CodeDiffDialog } from "./CodeDiffDialog";
import { LogFileDialog } from "./LogFileDialog";
import { diff_files, type GenerationRecord } from "./server_text";
import { ServerTab } from "./ServerTab";

const record: GenerationRecord = {
  generationId: "g1",
  generatorType: "rest",
  tableSelections: '["orders"]',
  displayName: "Orders",
  localPath: "/gone",
  dbKind: "postgres",
  dbConfigSanitized: JSON.stringify({ host: "h", port: 5432, database: "d", username: "u" }),
};

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

function tab(r: GenerationRecord) {
  return render(
    <MemoryRouter initialEntries={["/history/g1"]}>
      <Routes>
        <Route
          path="/history/:id"
          element={
            <>
              <ServerTab record={r} />
              <Where />
            </>
          }
        />
      </Routes>
      <Toaster />
    </MemoryRouter>,
  );
}

describe("server tab", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge()
      .reply("servers_list", { servers: [{ generation_id: "g1", status: "stopped", port: 8001 }] })
      .reply("servers_start", { generation_id: "g2", port: 8002 });
  });

  it("a stopped entry reads Stopped and offers a start", async () => {
    tab(record);
    await act(() => flush());
    expect(screen.getByText("○ Stopped")).toBeTruthy();
    expect(screen.getByText("▶ Start preview")).toBeTruthy();
  });

  it("a running server offers its controls; one whose code changed says so and shows the diff", async () => {
    bridge
      .reply("servers_list", {
        servers: [
          { generation_id: "g1", status: "running", port: 8001, pid: 42, start_hash: "aaa", current_hash: "bbb" },
        ],
      })
      .reply("history_diff_generated", { files: { "app.py": "-old\n+new" } });
    tab(record);
    await act(() => flush());
    expect(screen.getByText("● Running on port 8001")).toBeTruthy();
    for (const label of ["↗ Open", "⟳ Restart", "⏹ Stop"]) expect(screen.getByText(label)).toBeTruthy();
    expect(screen.queryByText("▶ Start preview")).toBeNull();
    expect(screen.getByText("Code drifted since start")).toBeTruthy();
    expect(screen.getByText("Code customized since this server started.")).toBeTruthy();
    fireEvent.click(screen.getByText("View diff"));
    await act(() => flush());
    expect(bridge.callsOf("history_diff_generated")[0]!.args).toEqual({ generationId: "g1" });
    expect(screen.getByText("app.py")).toBeTruthy();
  });

  it("a running server whose code is as started shows no drift", async () => {
    bridge.reply("servers_list", {
      servers: [{ generation_id: "g1", status: "running", port: 8001, start_hash: "aaa", current_hash: "aaa" }],
    });
    tab(record);
    await act(() => flush());
    expect(screen.getByText("● Running on port 8001")).toBeTruthy();
    expect(screen.queryByText("Code drifted since start")).toBeNull();
    expect(screen.queryByText("View diff")).toBeNull();
  });

  it("a generation whose folder is gone is regenerated, the address moves to it and its own bundle starts", async () => {
    bridge
      .reject("fs_list_dir", '{"code":"fs.not_found"}')
      .reply("history_regenerate", { new_generation_id: "g2" })
      .reply("history_get", {
        generation_id: "g2",
        generator_type: "rest",
        table_selections: '["orders"]',
        display_name: "Orders",
      });
    tab(record);
    await act(async () => {
      fireEvent.click(screen.getByText("▶ Start preview"));
      await flush(10);
    });
    expect(bridge.callsOf("history_regenerate")[0]!.args).toEqual({ generationId: "g1" });
    expect(screen.getByTestId("where").textContent).toBe("/history/g2");
    expect(bridge.callsOf("servers_start")[0]!.args).toEqual({
      tableName: "orders",
      apiType: "rest",
      dbConfig: {},
      generationId: "g2",
      displayName: "Orders",
    });
  });

  it("a start of an existing folder uses the open connection, since the record keeps no password", async () => {
    tab({ ...record, localPath: "/here" });
    await act(async () => {
      fireEvent.click(screen.getByText("▶ Start preview"));
      await flush(10);
    });
    expect(bridge.callsOf("history_regenerate")).toHaveLength(0);
    expect(bridge.callsOf("servers_start")[0]!.args).toMatchObject({
      generationId: "g1",
      dbConfig: {},
    });
  });

  it("a failed regeneration is shown and nothing starts", async () => {
    bridge.reject("fs_list_dir", "x").reject("history_regenerate", "regeneration broke");
    tab(record);
    await act(async () => {
      fireEvent.click(screen.getByText("▶ Start preview"));
      await flush(10);
    });
    expect(await screen.findByText("Regeneration failed")).toBeTruthy();
    expect(bridge.callsOf("servers_start")).toHaveLength(0);
  });
});

describe("code diff", () => {
  it.each([
    [{ files: { "a.py": "-x\n+y" } }, [{ path: "a.py", diff: "-x\n+y" }]],
    [{ files: [{ path: "b.py", diff: "d" }, { nope: 1 }] }, [{ path: "b.py", diff: "d" }]],
    [{ files: null }, []],
    [null, []],
  ])("files of %j", (reply, files) => {
    expect(diff_files(reply)).toEqual(files);
  });

  it("shows the summary and each file; a failure reads Error", async () => {
    const bridge = installBridge().reply("history_diff_generated", {
      summary: "1 file(s) changed",
      files: { "app.py": "+new" },
    });
    const view = render(<CodeDiffDialog generationId="g1" open onClose={() => undefined} />);
    await act(() => flush());
    expect(screen.getByText("1 file(s) changed")).toBeTruthy();
    expect(screen.getByText("app.py")).toBeTruthy();
    bridge.reject("history_diff_generated", '{"code":"history.bundle_missing"}');
    view.rerender(<CodeDiffDialog generationId="g2" open onClose={() => undefined} />);
    await act(() => flush());
    expect(screen.getByText("Error: history.bundle_missing")).toBeTruthy();
  });
});

describe("log file", () => {
  it("shows the whole file where it lies; a failure reads Error", async () => {
    const bridge = installBridge().reply("fs_read_text_file", {
      path: "/d/logs/g1.log",
      content: "line one\nline two",
    });
    const view = render(<LogFileDialog logPath="/d/logs/g1.log" open onClose={() => undefined} />);
    await act(() => flush());
    expect(bridge.callsOf("fs_read_text_file")[0]!.args).toEqual({ path: "/d/logs/g1.log" });
    expect(screen.getByText("file:///d/logs/g1.log")).toBeTruthy();
    expect(screen.getByTestId("log-file").textContent).toBe("line one\nline two");
    bridge.reject("fs_read_text_file", '{"code":"fs.not_found"}');
    view.rerender(<LogFileDialog logPath="/d/logs/g2.log" open onClose={() => undefined} />);
    await act(() => flush());
    expect(screen.getByText("Error: fs.not_found")).toBeTruthy();
  });
});
