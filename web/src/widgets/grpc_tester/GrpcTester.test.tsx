import "fake-indexeddb/auto";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installBridge, type FakeBridge } from "@/test/bridge";
import { list_recent_calls, reset_case_store_for_tests } from "./case_store";
import { GrpcTester } from "./GrpcTester";

vi.mock("@/widgets/editor/MonacoJsonEditor", () => ({
  default: ({ value, onChange }: { value: string; onChange?: (t: string) => void }) => (
    <textarea aria-label="Request editor" value={value} onChange={(e) => onChange?.(e.target.value)} />
  ),
}));

let bridge: FakeBridge;
const SERVICES = {
  services: [
    {
      name: "shop.Orders",
      methods: [
        { name: "Get", client_streaming: false, server_streaming: false },
        { name: "Chat", client_streaming: true, server_streaming: true },
      ],
    },
  ],
};

beforeEach(() => {
  bridge = installBridge();
  bridge.reply("grpc_connect", { connection_id: "c-1" });
  bridge.reply("grpc_list_methods", SERVICES);
  bridge.reply("grpc_describe_method", { request_schema: null });
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0));
  vi.stubGlobal("cancelAnimationFrame", (h: number) => clearTimeout(h));
});

afterEach(async () => {
  vi.unstubAllGlobals();
  await reset_case_store_for_tests();
});

// Waits for what the page shows, never for a fixed time: a loaded machine is slow.
const settle = () => act(() => flush(20));
const LONG = { timeout: 10_000 };

async function embedded() {
  render(<GrpcTester mode="embedded" targetUrl="127.0.0.1:50051" />);
  await screen.findByText("connected", undefined, LONG);
}

async function choose(method: string) {
  fireEvent.click(await screen.findByRole("button", { name: new RegExp(`^${method}`) }, LONG));
  await screen.findByText(new RegExp(`\\.${method} \\[`), undefined, LONG);
}

describe("GrpcTester", () => {
  it("an embedded tester connects and lists services without a click, TLS as a flag alone", async () => {
    await embedded();
    expect(bridge.callsOf("grpc_connect")[0]!.args).toEqual({ targetUrl: "127.0.0.1:50051", tls: false });
    expect(screen.getByText("shop.Orders")).toBeTruthy();
    expect(screen.getByText("connected")).toBeTruthy();
  });

  it("the editor starts from the request message; a request the user wrote stays", async () => {
    const schema = { type: "object", properties: { customer_id: { type: "integer" }, name: { type: "string" } } };
    bridge.reply("grpc_describe_method", { request_schema: schema });
    await embedded();
    await choose("Get");
    const editor = (await screen.findByLabelText("Request editor", undefined, LONG)) as HTMLTextAreaElement;
    await waitFor(() => expect(JSON.parse(editor.value)).toEqual({ customer_id: 0, name: "" }), LONG);
    fireEvent.change(editor, { target: { value: '{"customer_id": 7}' } });
    await choose("Chat");
    await settle();
    expect((screen.getByLabelText("Request editor") as HTMLTextAreaElement).value).toBe('{"customer_id": 7}');
  });

  it("a request that does not parse is not sent", async () => {
    await embedded();
    await choose("Get");
    fireEvent.change(await screen.findByLabelText("Request editor", undefined, LONG), { target: { value: "{" } });
    fireEvent.click(screen.getByRole("button", { name: "Invoke" }));
    expect((await screen.findByRole("alert", undefined, LONG)).textContent).toMatch(/^JSON parse error: /);
    expect(bridge.callsOf("grpc_invoke_unary")).toHaveLength(0);
  });

  it.each([
    ["OK", { status: "OK", response_json: { id: 1 } }, "success", 1],
    ["NOT_FOUND", { status: "NOT_FOUND", error: "no such order" }, "error", 0],
  ])("a unary answer with status %s reports %s", async (status, reply, report, frames) => {
    bridge.reply("grpc_invoke_unary", reply);
    const reports: unknown[] = [];
    render(<GrpcTester mode="embedded" targetUrl="h:1" onTestCompleted={(r) => reports.push(r)} />);
    await choose("Get");
    fireEvent.click(screen.getByRole("button", { name: "Invoke" }));
    await screen.findByText(`${frames} frame(s)`, undefined, LONG);
    await waitFor(async () => expect(await list_recent_calls()).toHaveLength(1), LONG);
    expect(reports).toEqual([
      { status: report, apiType: "grpc", durationMs: expect.any(Number), endpoint: "shop.Orders.Get" },
    ]);
    expect(screen.getByTestId("grpc-response").textContent).toContain(status);
    expect((await list_recent_calls()).map((c) => c.outcome_status)).toEqual([status]);
  });

  it("a stream of 1500 items keeps the newest 1000 and closes as OK", async () => {
    bridge.reply("stream_open", "s-1");
    await embedded();
    await choose("Chat");
    fireEvent.click(screen.getByRole("button", { name: "Invoke (bidi)" }));
    await screen.findByText("open", undefined, LONG);
    expect(bridge.callsOf("stream_open")[0]!.args).toMatchObject({ cmd: "grpc.invoke_bidi" });
    await act(async () => {
      for (let i = 0; i < 1500; i++) bridge.emit("sub:s-1", { response_json: { n: i } });
    });
    await screen.findByText("(+500 earlier truncated)", undefined, LONG);
    await act(async () => bridge.emit("sub:s-1:end", null));
    await screen.findByText("1000 frame(s)", undefined, LONG);
    await waitFor(async () => expect((await list_recent_calls())[0]?.outcome_status).toBe("OK"), LONG);
  });

  it("an error item ends the stream as an error", async () => {
    bridge.reply("stream_open", "s-2");
    await embedded();
    await choose("Chat");
    fireEvent.click(screen.getByRole("button", { name: "Invoke (bidi)" }));
    await screen.findByText("open", undefined, LONG);
    await act(async () => {
      bridge.emit("sub:s-2", { response_json: { n: 0 } });
      bridge.emit("sub:s-2", { error: { code: "grpc.unavailable", details: {} } });
    });
    await waitFor(() => expect(screen.getByTestId("grpc-response").textContent).toContain("ERROR"), LONG);
    await settle();
    expect(bridge.callsOf("stream_cancel")).toHaveLength(1);
  });

  describe("TLS dialog", () => {
    const PICKED: Record<string, string> = {
      "Select CA cert": "/certs/ca.pem",
      "Select client cert": "/certs/me.pem",
      "Select client key": "/certs/me.key",
    };

    async function standalone() {
      bridge.on("plugin:dialog|open", (args) => PICKED[String(args?.title)] ?? null);
      render(<GrpcTester mode="standalone" />);
      fireEvent.change(screen.getByLabelText("Server address"), { target: { value: "127.0.0.1:50051" } });
    }

    async function openDialog() {
      fireEvent.click(screen.getByRole("button", { name: /^TLS/ }));
      await screen.findByText("TLS / mTLS configuration", undefined, LONG);
    }

    async function pickAll() {
      for (const label of ["CA cert (optional)", "Client cert (mTLS)", "Client key (mTLS)"]) {
        const row = screen.getByText(label).closest("[data-testid]") as HTMLElement;
        fireEvent.click(within(row).getByRole("button", { name: "Pick file" }));
        await within(row).findByRole("button", { name: "Change" }, LONG);
      }
    }

    it("the chosen files reach the connection as paths, with the titled dialogs", async () => {
      await standalone();
      await openDialog();
      expect(screen.queryByText("CA cert (optional)")).toBeNull();
      fireEvent.click(screen.getByRole("checkbox"));
      expect(
        screen.getByText("Client keys are held in memory for this connection only and never persisted."),
      ).toBeTruthy();
      await pickAll();
      expect(bridge.callsOf("plugin:dialog|open").map((c) => c.args)).toEqual(
        Object.keys(PICKED).map((title) => ({ title, multiple: false, directory: false })),
      );
      expect(screen.getByText("/certs/me.key")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Apply" }));
      await screen.findByRole("button", { name: "TLS ●" }, LONG);
      fireEvent.click(await screen.findByRole("button", { name: "Connect" }, LONG));
      await screen.findByText("connected", undefined, LONG);
      expect(bridge.callsOf("grpc_connect")[0]!.args).toEqual({
        targetUrl: "127.0.0.1:50051",
        tls: true,
        caCertPath: "/certs/ca.pem",
        clientCertPath: "/certs/me.pem",
        clientKeyPath: "/certs/me.key",
      });
    });

    it.each([
      [
        "Clear drops a file",
        "clear",
        { targetUrl: "127.0.0.1:50051", tls: true, caCertPath: "/certs/ca.pem", clientCertPath: "/certs/me.pem" },
      ],
      ["TLS switched off sends no file", "off", { targetUrl: "127.0.0.1:50051", tls: false }],
      ["Cancel keeps what was stored", "cancel", { targetUrl: "127.0.0.1:50051", tls: false }],
    ])("%s", async (_name, step, args) => {
      await standalone();
      await openDialog();
      fireEvent.click(screen.getByRole("checkbox"));
      await pickAll();
      if (step === "clear") {
        const row = screen.getByText("Client key (mTLS)").closest("[data-testid]") as HTMLElement;
        fireEvent.click(within(row).getByRole("button", { name: "Clear" }));
        expect(within(row).getByRole("button", { name: "Pick file" })).toBeTruthy();
      }
      if (step === "off") fireEvent.click(screen.getByRole("checkbox"));
      fireEvent.click(screen.getByRole("button", { name: step === "cancel" ? "Cancel" : "Apply" }));
      fireEvent.click(await screen.findByRole("button", { name: "Connect" }, LONG));
      await screen.findByText("connected", undefined, LONG);
      expect(bridge.callsOf("grpc_connect")[0]!.args).toEqual(args);
    });

    it("a refused file is named in the connection bar", async () => {
      bridge.reject(
        "grpc_connect",
        JSON.stringify({
          code: "grpc.bad_tls_file",
          details: {
            file: "/certs/me.key",
            role: "Client key",
            reason: "does not match the client cert /certs/me.pem",
          },
        }),
      );
      await standalone();
      fireEvent.click(screen.getByRole("button", { name: "Connect" }));
      expect((await screen.findByRole("alert", undefined, LONG)).textContent).toBe(
        "grpc.bad_tls_file: Client key /certs/me.key: does not match the client cert /certs/me.pem",
      );
    });
  });

  it("disconnecting clears the selection; leaving disconnects", async () => {
    const { unmount } = render(<GrpcTester mode="embedded" targetUrl="h:1" />);
    await screen.findByText("connected", undefined, LONG);
    await choose("Get");
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    await screen.findByText("Select a method from the tree to start a request.", undefined, LONG);
    fireEvent.click(await screen.findByRole("button", { name: "Connect" }, LONG));
    await screen.findByText("connected", undefined, LONG);
    unmount();
    await waitFor(() => expect(bridge.callsOf("grpc_disconnect")).toHaveLength(2), LONG);
  });
});
