import { describe, expect, it } from "vitest";
import { first_table, graphql_request_headers, keep_response_header } from "./panel_helpers";
import { toYaml } from "./to_yaml";

describe("toYaml", () => {
  it.each([
    ["", '""'],
    [" lead", '" lead"'],
    ["a:b", '"a:b"'],
    ["true", "true"],
    ["null", "null"],
    ["123", "123"],
    [null, "null"],
    [7, "7"],
  ])("writes %j as %s", (value, text) => {
    expect(toYaml(value)).toBe(text);
  });

  it("nests objects and lists as YAML does", () => {
    const doc = { openapi: "3.0.3", tags: [], paths: {}, list: [{ a: 1, b: { c: "x" } }, [1, 2], [], "s"] };
    expect(toYaml(doc)).toBe(
      [
        "openapi: 3.0.3",
        "tags: []",
        "paths: {}",
        "list:",
        "  - a: 1",
        "    b:",
        "      c: x",
        "  -",
        "    - 1",
        "    - 2",
        "  - []",
        "  - s",
      ].join("\n"),
    );
  });
});

describe("panel helpers", () => {
  it.each([
    ["content-security-policy", false],
    ["Content-Security-Policy-Report-Only", false],
    ["referrer-policy", false],
    ["x-corvane-shell", false],
    ["x-request-id", true],
    ["content-type", true],
  ])("header %s passes: %s", (name, keep) => {
    expect(keep_response_header(name)).toBe(keep);
  });

  it.each([
    ['["orders"]', "orders"],
    ['[{"table":"users"}]', "users"],
    ['[{"name":"x"}]', undefined],
    ["[]", undefined],
    ["nope", undefined],
  ])("first table of %s is %s", (text, table) => {
    expect(first_table(text)).toBe(table);
  });
});

describe("graphql_request_headers", () => {
  it.each([
    ["no Headers tab", undefined, { "Content-Type": "application/json" }],
    [
      "a bearer token",
      { Authorization: "Bearer t" },
      { "Content-Type": "application/json", Authorization: "Bearer t" },
    ],
    [
      "the user's own content type wins",
      { "content-type": "application/graphql+json" },
      { "content-type": "application/graphql+json" },
    ],
    [
      "values that are not text are dropped",
      { Authorization: "Bearer t", "X-N": 5, "X-O": { a: 1 } },
      { "Content-Type": "application/json", Authorization: "Bearer t" },
    ],
    [
      "a Headers object",
      new Headers({ authorization: "Bearer t" }),
      { "Content-Type": "application/json", authorization: "Bearer t" },
    ],
  ] as const)("%s", (_, given, sent) => {
    expect(graphql_request_headers(given)).toEqual(sent);
  });
});
