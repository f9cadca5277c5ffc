import { act, render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { describe, expect, it } from "vitest";
import { flush, installBridge } from "@/test/bridge";
import { proxy_fetch, proxy_path, to_response } from "@/widgets/docs_panels/swagger_proxy";
import {
  example_operation,
  graphql_examples,
  lower,
  pascal,
  pkg,
  proto_text,
  soap_examples,
  soap_service,
  wsdl_operations,
} from "./doc_text";
import { api_type_ids } from "@/lib/api_styles";
import { style_panels } from "@/widgets/docs_panels/style_panels";
import { docs_routes, style_pages } from "./routes";

describe("the styles of the catalogue", () => {
  // A style the catalogue lists without its page or panels would show nothing for its bundles.
  it.each([
    ["documentation pages", style_pages],
    ["documentation panels", style_panels],
  ])("each has its %s, and no other style has", (_what, table) => {
    expect(Object.keys(table).sort()).toEqual([...api_type_ids].sort());
  });
});

describe("names from a table name", () => {
  it.each([
    ["order_items", "OrderItems", "order_items", "order_items", "orderitems"],
    ["Order-Items", "OrderItems", "order-items", "order_items", "OrderItems"],
    ["my table", "MyTable", "my table", "my_table", "mytable"],
    [undefined, "Resource", "resource", "resource", "Resource"],
  ])("%s", (table, P, l, k, svc) => {
    expect([pascal(table), lower(table), pkg(table), soap_service(table)]).toEqual([P, l, k, svc]);
  });

  it("the GraphQL examples of order_items", () => {
    const { queries, mutations } = graphql_examples("order_items");
    expect(queries[0]![1]).toBe(
      [
        "query {",
        "  allOrderItemss(limit: 10, offset: 0) {",
        "    id",
        "    # ... fields",
        "    created_at",
        "    updated_at",
        "  }",
        "}",
      ].join("\n"),
    );
    expect(queries[1]![1]).toContain('order_items(id: "123")');
    expect(mutations.map(([n]) => n)).toEqual(["Create", "Update", "Delete"]);
  });

  it("the proto of Order-Items", () => {
    const proto = proto_text("Order-Items");
    expect(proto).toContain("package order_items;");
    expect(proto).toContain('option go_package = "./order_itemspb";');
    expect(proto).toContain("service OrderItemsService {");
    expect(proto).toContain("  rpc Delete(DeleteOrderItemsRequest) returns (DeleteResponse);");
  });

  it("WSDL operations, each once in order", () => {
    const xml = '<wsdl:operation name="GetAllX"/><operation name="GetX"/><operation  name="GetAllX"/>';
    expect(wsdl_operations(xml)).toEqual(["GetAllX", "GetX"]);
    expect(wsdl_operations(undefined)).toEqual([]);
  });

  it.each([
    [["GetFilm", "ListFilm"], "ListFilm"],
    [["GetFilm"], "GetFilm"],
    [[], "GetAllFilm"],
  ])("the client examples of operations %j call %s", (operations, called) => {
    const op = example_operation(operations, "Film");
    expect(op).toBe(called);
    for (const [, code] of soap_examples("http://127.0.0.1:9/?wsdl", op)) expect(code).toContain(`${called}(`);
  });
});

describe("Try it out through the program", () => {
  it.each([
    ["corvane-app://localhost/customers?limit=2", "/customers?limit=2"],
    ["http://127.0.0.1:9/x/y#frag", "/x/y"],
    ["/relative?q=1", "/relative?q=1"],
  ])("%s goes to %s of the preview server", (url, path) => {
    expect(proxy_path(url)).toBe(path);
  });

  it.each([
    [{ status: 200, body: "[]", headers: { "content-type": "application/json" } }, 200, "[]"],
    [{ status: 204, body: "" }, 204, ""],
    [{ status: 0 }, 502, ""],
  ])("reply %j", async (reply, status, body) => {
    const r = to_response(reply);
    expect(r.status).toBe(status);
    expect(await r.text()).toBe(body);
  });

  it("sends the request to the server's generation, never fetching itself", async () => {
    const bridge = installBridge().reply("servers_proxy_request", { status: 201, headers: { "x-a": "1" }, body: "{}" });
    const f = proxy_fetch("g1", "none");
    const r = await f("corvane-app://localhost/customers", {
      method: "post",
      headers: { "content-type": "application/json" },
      body: '{"a":1}',
    });
    expect(bridge.callsOf("servers_proxy_request")[0]!.args).toEqual({
      generationId: "g1",
      method: "POST",
      path: "/customers",
      headers: { "content-type": "application/json" },
      body: '{"a":1}',
    });
    expect([r.status, r.headers.get("x-a")]).toEqual([201, "1"]);
  });

  it("without a running server it answers 503 and calls nothing", async () => {
    const bridge = installBridge();
    const r = await proxy_fetch(null, "No REST preview server is running for orders.")("/orders");
    expect(r.status).toBe(503);
    expect(await r.text()).toContain("No REST preview server is running for orders.");
    expect(bridge.calls).toEqual([]);
  });
});

// The pages load on demand; under a loaded machine the first import may take a while.
const LOADED = { timeout: 15_000 };

describe("documentation routes", { timeout: 30_000 }, () => {
  const open = async (path: string) => {
    installBridge();
    const router = createMemoryRouter(docs_routes, { initialEntries: [path] });
    render(<RouterProvider router={router} />);
    await act(() => flush(20));
  };

  it("docs/mcp/rls is the roles page, not a bundle named rls", async () => {
    await open("/docs/mcp/rls");
    expect(await screen.findByText("MCP — Connect to DB as role", undefined, LOADED)).toBeTruthy();
    expect(screen.queryByText("rls")).toBeNull();
  });

  it("McpDoc without navigation state names the bundle after the table", async () => {
    await open("/docs/mcp/orders");
    expect(await screen.findByText("<path-to>/orders", undefined, LOADED)).toBeTruthy();
    expect(document.body.textContent).toContain("python -m orders.orders_stdio");
  });

  it("a SOAP page whose reply says no server runs shows the notice even with a WSDL", async () => {
    installBridge().reply("kessop_soap_wsdl", { server_running: false, wsdl_xml: '<operation name="GetAllX"/>' });
    const router = createMemoryRouter(docs_routes, { initialEntries: ["/docs/soap/x"] });
    render(<RouterProvider router={router} />);
    expect(await screen.findByText(/No SOAP preview server is running for/, undefined, LOADED)).toBeTruthy();
    expect(screen.queryByText("GetAllX")).toBeNull();
  });

  it("a running SOAP server shows its service and operations", async () => {
    installBridge().reply("kessop_soap_wsdl", {
      server_running: true,
      wsdl_xml: '<wsdl:operation name="GetAllmytable"/><operation name="GetAllmytable"/>',
      wsdl_url: "http://127.0.0.1:9/?wsdl",
      runtime_port: 9,
    });
    const router = createMemoryRouter(docs_routes, { initialEntries: ["/docs/soap/my-table"] });
    render(<RouterProvider router={router} />);
    expect(await screen.findByText("mytableService", undefined, LOADED)).toBeTruthy();
    expect(screen.getByText("Operations (1)")).toBeTruthy();
  });
});
