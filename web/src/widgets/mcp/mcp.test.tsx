import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { INITIALIZE, INITIALIZED, reply_failure, TOOLS_LIST, tools_of, without_password } from "./mcp_probe";
import { McpClientConfigCard } from "./McpClientConfigCard";
import { McpInspector } from "./McpInspector";

const messages = (b: FakeBridge) => b.callsOf("mcp_preview_send").map((c) => (c.args as { message: unknown }).message);

describe("MCP replies", () => {
  it.each([
    ["a preview failure", { error: "the preview exited" }, "the preview exited"],
    [
      "a JSON-RPC error inside the response",
      { response: { jsonrpc: "2.0", id: 1, error: { code: -32601, message: "Method not found" } } },
      "Method not found (-32601)",
    ],
    ["an error without a message", { response: { error: { code: 5 } } }, '{"code":5}'],
    ["a result", { response: { result: {} } }, null],
    ["nothing", null, null],
  ])("%s", (_n, reply, failure) => {
    expect(reply_failure(reply as never)).toBe(failure);
  });

  it.each([
    [
      { response: { result: { tools: [{ name: "list_orders", description: "List" }, { name: 3 }, { name: "x" }] } } },
      ["list_orders", "x"],
    ],
    [{ response: { result: {} } }, []],
    [{ response: null }, []],
  ])("tools of %j", (reply, names) => {
    expect(tools_of(reply as never).map((t) => t.name)).toEqual(names);
  });

  it.each([
    ['{"env": {"PW": "s3cr\\"et"}}', 's3cr"et', '{"env": {"PW": "<your-db-password>"}}'],
    ["password=hunter2 again hunter2", "hunter2", "password=<your-db-password> again <your-db-password>"],
    ["no secret here", "", "no secret here"],
  ])("without_password(%s)", (snippet, pw, out) => {
    expect(without_password(snippet, pw)).toBe(out);
  });
});

describe("MCP inspector", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge()
      .reply("mcp_preview_start", { preview_id: "p1", pid: 42 })
      .on("mcp_preview_send", (a) => {
        const m = (a as { message: { method: string } }).message;
        if (m.method === "tools/list")
          return { response: { result: { tools: [{ name: "list_orders", description: "Lists orders" }] } } };
        return { response: { result: {} } };
      });
  });

  it("probes the tools in order and stops the preview when the card goes", async () => {
    const done = vi.fn();
    const view = render(<McpInspector bundleDir="/b" bundleName="orders" dbPassword="pw" onTestCompleted={done} />);
    await act(() => flush(10));
    expect(bridge.callsOf("mcp_preview_start")[0]!.args).toEqual({
      bundleDir: "/b",
      bundleName: "orders",
      dbPassword: "pw",
    });
    expect(messages(bridge)).toEqual([INITIALIZE, INITIALIZED, TOOLS_LIST]);
    expect(screen.getByText("Running · pid 42")).toBeTruthy();
    expect(screen.getByText("1 tool")).toBeTruthy();
    expect(done).toHaveBeenCalledWith({ status: "success", apiType: "mcp" });
    view.unmount();
    expect(bridge.callsOf("mcp_preview_stop").map((c) => c.args)).toEqual([{ previewId: "p1" }]);
  });

  it("a JSON-RPC error from initialize is a failure: nothing more is sent and the preview is stopped", async () => {
    bridge.reply("mcp_preview_send", { response: { jsonrpc: "2.0", id: 1, error: { code: -32603, message: "boom" } } });
    const done = vi.fn();
    render(<McpInspector bundleDir="/b" bundleName="orders" dbPassword="pw" onTestCompleted={done} />);
    await act(() => flush(10));
    expect(messages(bridge)).toEqual([INITIALIZE]);
    expect(screen.getByText("Inspector failed to start")).toBeTruthy();
    expect(screen.getByText("boom (-32603)")).toBeTruthy();
    expect(bridge.callsOf("mcp_preview_stop").map((c) => c.args)).toEqual([{ previewId: "p1" }]);
    expect(done).toHaveBeenCalledWith({ status: "error", apiType: "mcp" });
  });

  it("a start still pending when the card goes is stopped once it answers", async () => {
    let answer: (v: unknown) => void = () => undefined;
    bridge.on("mcp_preview_start", () => new Promise((r) => (answer = r)));
    const view = render(<McpInspector bundleDir="/b" bundleName="orders" dbPassword="pw" />);
    await act(() => flush());
    view.unmount();
    expect(bridge.callsOf("mcp_preview_stop")).toHaveLength(0);
    await act(async () => {
      answer({ preview_id: "late" });
      await flush();
    });
    expect(bridge.callsOf("mcp_preview_stop").map((c) => c.args)).toEqual([{ previewId: "late" }]);
    expect(bridge.callsOf("mcp_preview_send")).toHaveLength(0);
  });

  it.each([
    ["with the test token in _meta", "tok-1", { _meta: { authorization: "Bearer tok-1" } }, "Call with token"],
    ["without a token, none", null, {}, "Call"],
  ])("a tool call %s", async (_name, token, extra, button) => {
    bridge.on("mcp_preview_send", (a) => {
      const m = (a as { message: { method: string } }).message;
      if (m.method === "tools/list") return { response: { result: { tools: [{ name: "search_orders" }] } } };
      if (m.method === "tools/call")
        return {
          response: { result: { content: [{ type: "text", text: '{"error":"refused"}' }], isError: !token } },
        };
      return { response: { result: {} } };
    });
    render(<McpInspector bundleDir="/b" bundleName="orders" dbPassword="pw" token={token} />);
    await act(() => flush(10));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: button }));
      await flush();
    });
    const call = messages(bridge).at(-1) as { method: string; params: Record<string, unknown> };
    expect(call.method).toBe("tools/call");
    expect(call.params).toEqual({ name: "search_orders", arguments: { limit: 5 }, ...extra });
    const answer = screen.getByText('{"error":"refused"}');
    expect(answer.className.includes("text-destructive")).toBe(!token);
  });

  it("stopping keeps the listed tools; starting again clears them first", async () => {
    render(<McpInspector bundleDir="/b" bundleName="orders" dbPassword="pw" />);
    await act(() => flush(10));
    await act(async () => {
      fireEvent.click(screen.getByText("Stop Server"));
      await flush();
    });
    expect(screen.getByText("Stopped")).toBeTruthy();
    expect(screen.getByText("list_orders")).toBeTruthy();
    bridge.on("mcp_preview_start", () => new Promise(() => undefined));
    await act(async () => {
      fireEvent.click(screen.getByText("Start Server"));
      await flush();
    });
    expect(screen.queryByText("list_orders")).toBeNull();
    expect(screen.getByText("Spawning bundle…")).toBeTruthy();
  });
});

describe("MCP client configuration", () => {
  it("never sends nor shows the database password, and asks again when it changes", async () => {
    const bridge = installBridge().on("mcp_client_config", () => ({
      snippet: '{"env": {"CORVANE_DB_PASSWORD": "pw1"}}',
      python_executable: "/py/bin/python3",
    }));
    const cfg = { host: "h", port: 5432, user: "u", database: "d", password: "pw1" };
    const view = render(<McpClientConfigCard bundleDir="/b" bundleName="orders" dbConfig={cfg} />);
    await act(() => flush());
    expect(bridge.callsOf("mcp_client_config")[0]!.args).toEqual({
      bundleDir: "/b",
      bundleName: "orders",
      dbConfig: { host: "h", port: 5432, user: "u", database: "d" },
    });
    expect(document.body.textContent).not.toContain("pw1");
    expect(screen.getByText("/py/bin/python3")).toBeTruthy();
    view.rerender(<McpClientConfigCard bundleDir="/b" bundleName="orders" dbConfig={{ ...cfg, password: "pw2" }} />);
    await act(() => flush());
    expect(bridge.callsOf("mcp_client_config")).toHaveLength(2);
  });

  it("a failure is shown in the card", async () => {
    installBridge().reject("mcp_client_config", '{"code":"mcp.bundle_not_found"}');
    render(<McpClientConfigCard bundleDir="/b" bundleName="orders" dbConfig={{}} />);
    await act(() => flush());
    expect(screen.getByText("Couldn't generate config")).toBeTruthy();
    expect(screen.getByText("mcp.bundle_not_found")).toBeTruthy();
  });
});
