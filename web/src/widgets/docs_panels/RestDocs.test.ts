import { describe, expect, it } from "vitest";
import { installBridge } from "@/test/bridge";
import { try_it_fetch } from "./RestDocs";
import { proxy_path, with_server_address } from "./swagger_proxy";

describe("Try it out through the program", () => {
  it("answers 503 itself while no server runs", async () => {
    const bridge = installBridge();
    const r = await try_it_fetch(undefined)("http://x/api/items", { method: "GET" });
    expect(r.status).toBe(503);
    expect((await r.json()).error).toBe(
      "No preview server registry entry. Stop and start the preview server, then try again.",
    );
    expect(bridge.callsOf("servers_proxy_request")).toHaveLength(0);
  });

  it("sends a write with its body and path, and shows the server's answer without private headers", async () => {
    const bridge = installBridge().reply("servers_proxy_request", {
      status: 201,
      headers: { "content-type": "application/json", "content-security-policy": "x", "x-corvane-shell": "1" },
      body: '{"id":4}',
    });
    const r = await try_it_fetch("g-1")("http://127.0.0.1:9/api/items?x=1", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: { name: "n" },
    });
    expect(bridge.callsOf("servers_proxy_request")[0]!.args).toEqual({
      generationId: "g-1",
      method: "POST",
      path: "/api/items?x=1",
      headers: { "Content-Type": "application/json" },
      body: '{"name":"n"}',
    });
    expect(r.status).toBe(201);
    expect(await r.json()).toEqual({ id: 4 });
    expect(r.headers.get("content-security-policy")).toBeNull();
    expect(r.headers.get("x-corvane-shell")).toBeNull();
  });

  it("turns a failed proxy call into a 502 naming the code", async () => {
    installBridge().reject("servers_proxy_request", '{"code":"servers.not_running"}');
    const r = await try_it_fetch("g-1")("/api/items", { method: "DELETE" });
    expect(r.status).toBe(502);
    expect((await r.json()).error).toBe("Proxy failed: servers.not_running");
  });
});

describe("the address the documentation shows", () => {
  it.each<[string, object, number | null, unknown]>([
    ["the server's own address replaces the page's", { openapi: "3.0.3" }, 8123, [{ url: "http://127.0.0.1:8123" }]],
    [
      "a path of the first server is kept",
      { servers: [{ url: "/v1/" }, { url: "x" }] },
      8123,
      [{ url: "http://127.0.0.1:8123/v1" }],
    ],
    [
      "an absolute server is replaced",
      { servers: [{ url: "https://api.example.com" }] },
      9,
      [{ url: "http://127.0.0.1:9" }],
    ],
    ["no port: unchanged", { servers: [{ url: "/v1" }] }, null, [{ url: "/v1" }]],
  ])("%s", (_, doc, port, servers) => {
    const shown = with_server_address(doc, port);
    expect((shown as { servers?: unknown }).servers).toEqual(servers);
    expect(port === null ? shown : doc).toBe(doc);
  });

  it("a request to the shown address still goes to the program by its path", () => {
    expect(proxy_path("http://127.0.0.1:8123/api/customer?id=1")).toBe("/api/customer?id=1");
  });
});
