import { describe, expect, it } from "vitest";
import { frontend_config } from "@/backend/config";
import {
  can_publish,
  can_save,
  estimated_kb,
  initial_name,
  publish_name_slug,
  published_link,
  summary_tail,
  workspace_creation_link,
} from "./publish_model";

describe("publish_name_slug", () => {
  it.each([
    ["rest-postgres", "rest-postgres"],
    ["  My API__v2!! ", "my-api-v2"],
    ["--Ünïcode--", "n-code"],
    ["", ""],
    ["***", ""],
  ])("%j gives %j", (text, slug) => expect(publish_name_slug(text)).toBe(slug));

  it("starts from the API type and the engine", () => {
    expect(initial_name("graphql", "mysql")).toBe("graphql-mysql");
    expect(initial_name("", "")).toBe("");
  });
});

describe("enabling", () => {
  const bytes = new Uint8Array([1]);
  const form = { online: true, workspaceId: "w1", name: "x" };
  it.each([
    ["bytes", { ...form, artifactZip: bytes }, true],
    ["a path", { ...form, artifactPath: "/a.zip" }, true],
    ["empty bytes, no path", { ...form, artifactZip: new Uint8Array() }, false],
    ["neither", form, false],
    ["blank name", { ...form, name: "  ", artifactZip: bytes }, false],
    ["no workspace", { ...form, workspaceId: "", artifactZip: bytes }, false],
    ["offline", { ...form, online: false, artifactZip: bytes }, false],
  ])("publish with %s: %s", (_name, f, ok) => expect(can_publish(f)).toBe(ok));

  it("saving needs no archive but the console's draft support", () => {
    expect(can_save(form, true)).toBe(true);
    expect(can_save(form, false)).toBe(false);
  });
});

describe("summary and links", () => {
  it("estimates from the archive, else from the file texts", () => {
    expect(estimated_kb(new Uint8Array(2048), [{ content: "x".repeat(99999) }])).toBe(2);
    expect(estimated_kb(undefined, [{ content: "x".repeat(1536) }, { content: 3 }])).toBe(2);
    expect(summary_tail(1, 2, "rest", 1)).toBe(" file · ~2 KB · REST · 1 table");
    expect(summary_tail(3, 0, "grpc", 2)).toBe(" files · ~0 KB · GRPC · 2 tables");
  });

  it.each([
    [
      "https://c.example/",
      "https://c.example/dashboard/workspaces",
      "https://c.example//dashboard/workspaces/w%2F1/projects?tour=vl-deploy",
    ],
    [
      "https://c.example",
      "https://c.example/dashboard/workspaces",
      "https://c.example/dashboard/workspaces/w%2F1/projects?tour=vl-deploy",
    ],
    [null, `${frontend_config.vellocUrl}/dashboard/workspaces`, null],
  ])("console %j", (url, create, published) => {
    expect(workspace_creation_link(url)).toBe(create);
    expect(published_link(url, "w/1")).toBe(published);
  });
});
