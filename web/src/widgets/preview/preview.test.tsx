import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { Toaster } from "sonner";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { servers_store } from "@/lib/servers/servers_store";
import { FakeBridge, flush, installBridge } from "@/test/bridge";
import { ExposureToggle, LAN_ACK_KEY } from "./ExposureToggle";
import {
  adopt,
  api_base_name,
  api_label,
  doc_table_name,
  INITIAL_PREVIEW,
  mcp_bundle_name,
  preview_urls,
  start_display_name,
  type PreviewState,
} from "./preview_values";
import { PreviewPanel, type PreviewPanelProps } from "./PreviewPanel";
import { usePreviewServer, type PreviewServerInputs } from "./usePreviewServer";

const running = (over: Partial<PreviewState> = {}): PreviewState => ({
  ...INITIAL_PREVIEW,
  serverRunning: true,
  serverPort: 8001,
  generationId: "g1",
  ...over,
});

describe("preview values", () => {
  it.each([
    [
      "local",
      { serverPort: 8001, publicPort: null, exposureMode: "local", lanIp: null },
      "http://localhost:8001",
      "http://127.0.0.1:8001",
      "",
    ],
    [
      "lan before the address",
      { serverPort: 8001, publicPort: 8001, exposureMode: "lan", lanIp: null },
      "http://your-lan-ip:8001",
      "http://127.0.0.1:8001",
      "",
    ],
    [
      "lan with the address",
      { serverPort: 8001, publicPort: 9001, exposureMode: "lan", lanIp: "192.168.1.5" },
      "http://192.168.1.5:9001",
      "http://192.168.1.5:9001",
      "http://192.168.1.5:9001",
    ],
    ["no port", { serverPort: null, publicPort: null, exposureMode: "local", lanIp: null }, "", "", ""],
  ] as const)("%s", (_n, s, display, base, lan) => {
    const u = preview_urls(s);
    expect([u.displayUrl, u.baseUrl, u.lanUrl]).toEqual([display, base, lan]);
    if (base) expect(base).toBe(`http://${u.host}:${s.publicPort ?? s.serverPort}`);
  });

  it.each([
    [["public.orders"], "sales_api", "orders"],
    [["a", "b", "c"], "sales_api", "sales_api"],
    [[], "sales_api", "sales_api"],
  ])("api_base_name(%j)", (tables, bundle, name) => {
    expect(api_base_name(tables, bundle)).toBe(name);
  });

  it.each([
    [null, "orders", "rest", "orders (REST)"],
    ["Untitled draft", "orders", "rest", "orders (REST)"],
    ["  ", "orders", "grpc", "orders (GRPC)"],
    ["postgres · orders (REST)", "orders", "rest", "postgres · orders (REST)"],
    ["", "orders", "", "orders"],
  ])("display name of draft %j", (draft, base, type, name) => {
    expect(start_display_name(draft, base, type)).toBe(name);
  });

  it.each([
    ["sales_mcp", "api_x", "sales_mcp"],
    ["", "api_x", "api_x"],
    ["", undefined, "mcp_bundle"],
    [null, "", "mcp_bundle"],
  ])("mcp_bundle_name(%j, %j) is %s", (field, apiName, name) => {
    expect(mcp_bundle_name(field, apiName)).toBe(name);
  });

  it("labels and documentation names", () => {
    expect(api_label("orders", "rest", { serverPort: 8001, publicPort: null })).toBe("orders (REST) · :8001");
    expect(api_label("orders", "rest", { serverPort: null, publicPort: null })).toBe("orders (REST)");
    expect(doc_table_name("", ["shop.orders"])).toBe("orders");
    expect(doc_table_name("", [])).toBe("resource");
  });

  it.each([
    [
      "a running entry is adopted",
      {
        generation_id: "g2",
        status: "running",
        port: 8002,
        exposure_mode: "lan",
        public_port: 8002,
        lan_ip: "10.0.0.2",
      },
      INITIAL_PREVIEW,
      {
        serverRunning: true,
        serverPort: 8002,
        generationId: "g2",
        exposureMode: "lan",
        publicPort: 8002,
        lanIp: "10.0.0.2",
      },
    ],
    [
      "a stopped entry shows the server stopped",
      { generation_id: "g1", status: "stopped", port: 8001 },
      running(),
      { ...INITIAL_PREVIEW },
    ],
    [
      "an older stopped run of the key leaves a new server alone",
      { generation_id: "old", status: "stopped" },
      running(),
      null,
    ],
    [
      "a stopped entry of a stopped view changes nothing",
      { generation_id: "g1", status: "stopped" },
      INITIAL_PREVIEW,
      null,
    ],
    ["no entry changes nothing", undefined, running(), null],
  ] as const)("%s", (_n, entry, state, patch) => {
    expect(adopt(entry, state)).toEqual(patch);
  });
});

describe("start, conflict and stop", () => {
  let bridge: FakeBridge;
  let connected: boolean;
  const inputs = (over: Partial<PreviewServerInputs> = {}): PreviewServerInputs => ({
    apiType: "rest",
    apiBaseName: "orders",
    generationId: "g1",
    ensureConnected: () => connected,
    conflictInputs: () => ({
      db_kind: "postgres",
      db_host: "h",
      db_name: "d",
      tables: ["shop.orders"],
      api_type: "rest",
    }),
    startDbConfig: () => ({ database_type: "postgres", host: "h" }),
    displayName: () => "orders (REST)",
    ...over,
  });
  const mount = (over?: Partial<PreviewServerInputs>) => {
    render(<Toaster />);
    return renderHook(() => usePreviewServer(inputs(over)));
  };

  beforeEach(() => {
    connected = true;
    bridge = installBridge()
      .reply("servers_list", { servers: [] })
      .reply("servers_find_conflict", { match: "none" })
      .reply("servers_start", { generation_id: "g1", server_key: "orders_rest", port: 8001 });
  });

  it("without a confirmed connection nothing is asked of the backend", async () => {
    connected = false;
    const { result } = mount();
    await act(() => flush());
    bridge.calls = [];
    await act(() => result.current.onStartServer());
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ["answers none", (b: FakeBridge) => b.reply("servers_find_conflict", { match: "none" })],
    ["fails", (b: FakeBridge) => b.reject("servers_find_conflict", '{"code":"sidecar.no_writer"}')],
  ])("a conflict check that %s goes straight to the start of this generation", async (_n, setup) => {
    setup(bridge);
    const { result } = mount();
    await act(() => result.current.onStartServer());
    expect(bridge.callsOf("servers_start")[0]!.args).toEqual({
      tableName: "orders",
      apiType: "rest",
      dbConfig: { database_type: "postgres", host: "h" },
      generationId: "g1",
      displayName: "orders (REST)",
    });
    expect(result.current.state).toMatchObject({ serverRunning: true, serverPort: 8001, generationId: "g1" });
  });

  it("a conflict waits for the choice; stop and regenerate stops that server and starts", async () => {
    bridge.reply("servers_find_conflict", {
      match: "different_inputs",
      generation_id: "old",
      port: 7000,
      display_name: "Old",
    });
    const { result } = mount();
    await act(() => result.current.onStartServer());
    expect(result.current.conflict?.match).toBe("different_inputs");
    expect(bridge.callsOf("servers_start")).toHaveLength(0);
    await act(() => result.current.onConflictAction("stop_and_regenerate"));
    expect(result.current.conflict).toBeNull();
    expect(bridge.callsOf("servers_stop")[0]!.args).toEqual({ generationId: "old" });
    expect(bridge.callsOf("servers_start")).toHaveLength(1);
    expect(bridge.callsOf("servers_find_conflict")).toHaveLength(1);
  });

  it("the LAN address arrives with the exposure change and leaves with local", async () => {
    const { result } = mount();
    await act(() => flush());
    act(() => result.current.onExposureChange("lan", 8001, "10.0.0.9"));
    expect(result.current.state).toMatchObject({ exposureMode: "lan", publicPort: 8001, lanIp: "10.0.0.9" });
    act(() => result.current.onExposureChange("local", 8001));
    expect(result.current.state).toMatchObject({ exposureMode: "local", lanIp: null });
  });

  it.each([
    ["a plain failure", "servers_start failed plainly", "Failed to start server"],
    [
      "a server that cannot reach its database",
      '{"code":"servers.database_unreachable","details":{"reason":"connection refused"}}',
      "Can't reach the database",
    ],
  ])("a failed start (%s) is shown as %s and changes nothing", async (_n, failure, title) => {
    bridge.reject("servers_start", failure);
    const { result } = mount();
    await act(() => result.current.onStartServer());
    expect(await screen.findByText(title)).toBeTruthy();
    expect(result.current.state.serverRunning).toBe(false);
  });

  it("a stop without a generation id names the server key, and the next list read does not undo it", async () => {
    const { result } = mount({ generationId: undefined });
    await act(() => flush());
    act(() => servers_store.setState({ servers: [{ server_key: "orders_rest", status: "running", port: 8001 }] }));
    expect(result.current.state.serverRunning).toBe(true);
    const answers: ((v: unknown) => void)[] = [];
    bridge.on("servers_list", () => new Promise((r) => answers.push(r)));
    const inFlight = servers_store.getState().refresh();
    await act(() => result.current.onStopServer());
    expect(bridge.callsOf("servers_stop")[0]!.args).toEqual({ serverKey: "orders_rest" });
    // The read asked before the stop answers that the server runs; it is older than the stop.
    await act(async () => {
      answers[0]!({ servers: [{ server_key: "orders_rest", status: "running", port: 8001 }] });
      await inFlight;
    });
    expect(result.current.state.serverRunning).toBe(false);
  });
});

describe("exposure toggle", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge().reply("servers_set_exposure", { mode: "lan", public_port: 8001, lan_ip: "10.1.2.3" });
  });

  const toggle = (onChange = vi.fn()) => {
    render(
      <>
        <ExposureToggle serverKey="g1" upstreamPort={8001} currentMode="local" onChange={onChange} />
        <Toaster />
      </>,
    );
    return onChange;
  };

  it("the first switch to LAN asks first; after Expose to LAN later switches apply at once", async () => {
    const onChange = toggle();
    fireEvent.click(screen.getByLabelText("Expose to LAN"));
    expect(screen.getByText("Expose preview to your wifi?")).toBeTruthy();
    expect(bridge.callsOf("servers_set_exposure")).toHaveLength(0);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Expose to LAN" }));
      await flush();
    });
    expect(localStorage.getItem(LAN_ACK_KEY)).toBe("ack");
    expect(bridge.callsOf("servers_set_exposure")[0]!.args).toEqual({
      generationId: "g1",
      upstreamPort: 8001,
      mode: "lan",
    });
    expect(onChange).toHaveBeenCalledWith("lan", 8001, "10.1.2.3");
  });

  it("Cancel changes nothing", () => {
    toggle();
    fireEvent.click(screen.getByLabelText("Expose to LAN"));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(bridge.callsOf("servers_set_exposure")).toHaveLength(0);
    expect(localStorage.getItem(LAN_ACK_KEY)).toBeNull();
  });

  it("a failed change is shown and reported to nobody", async () => {
    localStorage.setItem(LAN_ACK_KEY, "ack");
    bridge.reject("servers_set_exposure", "invalid args `mode`");
    const onChange = toggle();
    await act(async () => {
      fireEvent.click(screen.getByLabelText("Expose to LAN"));
      await flush();
    });
    expect(await screen.findByText("Failed to change exposure")).toBeTruthy();
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe("preview panel", () => {
  const props = (over: Partial<PreviewPanelProps> = {}): PreviewPanelProps => ({
    apiType: "rest",
    apiLabel: "orders (REST)",
    generationId: "g1",
    serverRunning: false,
    serverPort: null,
    publicPort: null,
    exposureMode: "local",
    lanIp: null,
    docTableName: "orders",
    connectionStatus: "success",
    bundleName: "orders",
    dbConfig: {},
    onStartServer: vi.fn(),
    onStopServer: vi.fn(),
    onExposureChange: vi.fn(),
    ...over,
  });
  beforeEach(() => {
    installBridge();
  });

  it.each([
    ["success", "Start preview server", false],
    ["testing", "Validating connection…", true],
    ["error", "Start preview server", true],
  ])("connection %s: %s, disabled %s", (status, label, disabled) => {
    render(<PreviewPanel {...props({ connectionStatus: status })} />, { wrapper: MemoryRouter });
    const button = screen.getByRole("button", { name: label });
    expect((button as HTMLButtonElement).disabled).toBe(disabled);
  });

  it("right after switching to LAN: the placeholder address, no copy, no QR", () => {
    render(
      <PreviewPanel {...props({ serverRunning: true, serverPort: 8001, publicPort: 8001, exposureMode: "lan" })} />,
      {
        wrapper: MemoryRouter,
      },
    );
    expect(screen.getByTestId("preview-url").textContent).toContain("http://your-lan-ip:8001");
    expect((screen.getByLabelText("Copy URL") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByLabelText("Scan QR")).toBeNull();
  });

  it("a running server offers a test token for the typed claims; the page sees the token only", async () => {
    const bridge = installBridge().reply("servers_preview_token", {
      token: "h.p.s",
      expires_at: 1900000000,
      claims: {},
    });
    render(<PreviewPanel {...props({ apiType: "grpc", serverRunning: true, serverPort: 8001 })} />, {
      wrapper: MemoryRouter,
    });
    fireEvent.change(screen.getByLabelText("Role"), { target: { value: " admin " } });
    fireEvent.change(screen.getByLabelText("Org"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Make token" }));
    expect(await screen.findByText("Bearer h.p.s")).toBeTruthy();
    const call = bridge.calls.find((c) => c.cmd === "servers_preview_token");
    expect(call?.args).toEqual({ claims: { role: "admin", sub: "preview-user" } });
  });

  it("a stopped server or an MCP bundle offers no test token", () => {
    const { unmount } = render(<PreviewPanel {...props()} />, { wrapper: MemoryRouter });
    expect(screen.queryByTestId("preview-token")).toBeNull();
    unmount();
    render(<PreviewPanel {...props({ apiType: "mcp", serverRunning: true, serverPort: 8001 })} />, {
      wrapper: MemoryRouter,
    });
    expect(screen.queryByTestId("preview-token")).toBeNull();
  });

  it("an MCP bundle offers no start and its documentation is ready with a source path", () => {
    render(<PreviewPanel {...props({ apiType: "mcp" })} />, { wrapper: MemoryRouter });
    expect(screen.queryByText("Start preview server")).toBeNull();
    expect(screen.getByText("Generate an MCP bundle first to see client config.")).toBeTruthy();
    expect(screen.getByText("Generate the MCP bundle to view documentation.")).toBeTruthy();
  });

  // A running server exposed on the LAN, shown at its public port.
  const on_lan = {
    serverRunning: true,
    serverPort: 8001,
    publicPort: 9001,
    exposureMode: "lan",
    lanIp: "192.168.1.5",
  } as const satisfies Partial<PreviewPanelProps>;

  it("the gRPC tester connects to the address others reach when exposed on the LAN", async () => {
    const bridge = installBridge();
    // The tester is loaded on demand: loaded here first, the wait is for its connect alone.
    await import("@/widgets/grpc_tester/GrpcTester");
    render(<PreviewPanel {...props({ apiType: "grpc", ...on_lan })} />, { wrapper: MemoryRouter });
    await vi.waitFor(
      () => expect(bridge.callsOf("grpc_connect")[0]?.args).toMatchObject({ targetUrl: "192.168.1.5:9001" }),
      { timeout: 10_000 },
    );
  });

  it("GraphQL's second column frames GraphiQL on the server, or says it needs one", async () => {
    const view = render(<PreviewPanel {...props({ apiType: "graphql", serverRunning: true, serverPort: 8001 })} />, {
      wrapper: MemoryRouter,
    });
    const frame = (await screen.findByTitle("GraphiQL")) as HTMLIFrameElement;
    expect(frame.src).toBe("http://127.0.0.1:8001/graphql");
    // Exposed on the LAN: the frame follows the address others reach.
    view.rerender(<PreviewPanel {...props({ apiType: "graphql", ...on_lan })} />);
    expect(((await screen.findByTitle("GraphiQL")) as HTMLIFrameElement).src).toBe("http://192.168.1.5:9001/graphql");
    view.rerender(<PreviewPanel {...props({ apiType: "graphql", serverRunning: true, serverPort: null })} />);
    expect(await screen.findByText("GraphiQL needs a running preview server.")).toBeTruthy();
    expect(screen.queryByTitle("GraphiQL")).toBeNull();
  });
});
