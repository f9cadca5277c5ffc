import { describe, expect, it } from "vitest";
import { token_claims, token_hint } from "./preview_token";

describe("token_claims", () => {
  it.each([
    ["all three, trimmed", { role: " admin ", sub: "u", org: "acme " }, { role: "admin", sub: "u", org: "acme" }],
    ["blank fields are no claims", { role: "  ", sub: "u", org: "" }, { sub: "u" }],
    ["nothing typed", { role: "", sub: "", org: "" }, {}],
  ])("%s", (_, fields, claims) => {
    expect(token_claims(fields)).toEqual(claims);
  });
});

describe("token_hint", () => {
  it.each([
    ["rest", "t"],
    ["graphql", '{\n  "Authorization": "Bearer t"\n}'],
    ["grpc", "Bearer t"],
    ["soap", "Bearer t"],
  ])("%s gets what its panel takes", (apiType, snippet) => {
    expect(token_hint(apiType, "t").snippet).toBe(snippet);
  });
});
