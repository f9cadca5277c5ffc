import { describe, expect, it } from "vitest";
import { accepts, probe, probe_candidates } from "./probe";

describe("GraphiQL probes", () => {
  it.each([
    ["http://h:1///", ["http://h:1", "http://h:1/graphql", "http://h:1/playground"]],
    ["http://h:1/graphql", ["http://h:1/graphql", "http://h:1/graphql/graphql", "http://h:1/graphql/playground"]],
  ])("probes %s as %j", (address, candidates) => {
    expect(probe_candidates(address)).toEqual(candidates);
  });

  it.each([
    [200, [["Content-Type", "text/html; charset=utf-8"]], true],
    [200, [["content-type", "TEXT/HTML"]], true],
    [200, [["content-type", "application/json"]], false],
    [404, [["content-type", "text/html"]], false],
    [200, [], false],
  ] as [number, [string, string][], boolean][])("status %d with %j accepts: %s", (status, headers, ok) => {
    expect(accepts({ status, headers })).toBe(ok);
  });

  it("a refused request is not accepted, and asks for HTML with a time limit", async () => {
    const seen: unknown[] = [];
    expect(
      await probe("h:1", (req) => {
        seen.push(req);
        return Promise.reject(new Error("invalid url"));
      }),
    ).toBe(false);
    expect(seen[0]).toMatchObject({ method: "GET", headers: { Accept: "text/html" }, timeoutMs: expect.any(Number) });
  });
});
