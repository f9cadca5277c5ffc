import { describe, expect, it } from "vitest";
import {
  copied_manifest,
  format_duration,
  format_size,
  group_deploy_targets,
  manifest_from_result,
  short_artifact_path,
} from "./manifest";

describe("group_deploy_targets", () => {
  const shape = (ids: string[]) =>
    group_deploy_targets(ids).map((g) => [g.label, g.locked, g.targets.map((t) => t.name)]);
  it.each([
    [
      ["aws-lambda", "onprem"],
      [
        ["AWS", false, ["Lambda"]],
        ["Linux", false, ["On-prem"]],
        ["Azure · GCP", true, ["VM", "AKS", "Functions", "Cloud Run"]],
      ],
    ],
    [
      ["azure-container-apps"],
      [
        ["Azure", false, ["Container Apps"]],
        ["GCP", true, ["Cloud Run"]],
      ],
    ],
    [[], [["Azure · GCP", true, ["VM", "AKS", "Functions", "Cloud Run"]]]],
    [["gcp-cloud-run", "python"], [["Azure · GCP", true, ["VM", "AKS", "Functions", "Cloud Run"]]]],
    [
      ["aws-new"],
      [
        ["AWS", false, ["aws-new"]],
        ["Azure · GCP", true, ["VM", "AKS", "Functions", "Cloud Run"]],
      ],
    ],
  ])("%j", (ids, groups) => {
    expect(shape(ids)).toEqual(groups);
  });
});

describe("formats", () => {
  it.each([
    [850, "850ms"],
    [2430, "2.4s"],
    [999.6, "1000ms"],
  ])("duration %d", (ms, text) => expect(format_duration(ms)).toBe(text));

  it.each([
    [900, "900 B"],
    [1536, "1.5 KB"],
    [5242880, "5.0 MB"],
  ])("size %d", (bytes, text) => expect(format_size(bytes)).toBe(text));

  it.each([
    ["/home/u/out/orders.zip", false, "…/out/orders.zip"],
    ["out/orders.zip", false, "out/orders.zip"],
    ["C:\\Users\\u\\orders.zip", false, "C:\\Users\\u\\orders.zip"],
    ["/home/u/out/orders.zip", true, "/home/u/out/orders.zip"],
  ])("path %s (cloud %s)", (path, cloud, text) => expect(short_artifact_path(path, cloud)).toBe(text));
});

describe("manifest", () => {
  const base = { bundleName: "typed", apiType: "rest", engine: "postgres", tableCount: 2, isCustomQuery: false };

  it("reads the reply, camelCase spellings too, and copies keys in order without absent ones", () => {
    const m = manifest_from_result({
      ...base,
      result: { generationId: "g1", columns_count: 5, libVersion: "1.0.0", supportedTargets: ["onprem"] },
    });
    expect(m).toMatchObject({
      generationId: "g1",
      apiName: "typed",
      columnsCount: 5,
      libVersion: "1.0.0",
      supportedTargets: ["onprem"],
    });
    const copied = JSON.parse(copied_manifest(m));
    expect(Object.keys(copied)).toEqual([
      "generationId",
      "apiName",
      "apiType",
      "dbKind",
      "tableCount",
      "columnsCount",
      "isCustomQuery",
      "libVersion",
      "mode",
      "supportedTargets",
      "incompatibleTargets",
    ]);
    expect(copied.mode).toBe("offline");
    expect(copied_manifest(m)).toContain('\n  "generationId": "g1"');
  });

  it("falls back where the reply and the wizard say nothing", () => {
    const m = manifest_from_result({ ...base, apiType: null, engine: null, result: {} });
    expect([m.generationId, m.apiType, m.dbKind, m.columnsCount]).toEqual(["—", "rest", "—", 0]);
  });
});
