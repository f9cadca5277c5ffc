import { describe, expect, it } from "vitest";
import { installBridge } from "@/test/bridge";
import { try_it_fetch } from "./RestDocs";

describe("Try it out through the program", () => {
  it("answers 503 itself while no server runs", async () => {
    const bridge = installBridge();
    const r = await try_it_fetch(undefined)("http://x/api/items", { method: "GET" });
    expect(r.status).toBe(503);
    expect((await r.json()).error).toBe("No preview server registry entry. Stop and start the preview server, then try again.");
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
