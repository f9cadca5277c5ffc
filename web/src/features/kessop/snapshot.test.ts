import { describe, expect, it } from "vitest";
import { default_mcp_config, default_wizard_state } from "@/lib/wizard/wizard_state";
import { SNAPSHOT_KEY, hydrated_state, page_start, read_snapshot } from "./snapshot";

describe("read_snapshot", () => {
  it.each([
    [null, null],
    ["not json", null],
    ["[1,2]", null],
    ['{"currentStep":3}', { currentStep: 3 }],
  ])("%j", (stored, want) => {
    sessionStorage.clear();
    if (stored !== null) sessionStorage.setItem(SNAPSHOT_KEY, stored);
    expect(read_snapshot(sessionStorage)).toEqual(want);
  });
});

describe("page_start", () => {
  it("takes the defaults without a snapshot", () => {
    expect(page_start(null)).toMatchObject({
      state: default_wizard_state(),
      connectionStatus: "idle",
      fromSnapshot: false,
    });
  });

  it("takes snapshot keys over defaults, dbConfig whole, and the unsaved page values", () => {
    const start = page_start({
      currentStep: 12,
      selectedDb: "postgres",
      dbConfig: { host: "h" },
      selectedTables: ["s.a"],
      connectionStatus: "success",
      availableSchemas: ["s", 4],
      serverRunning: true,
      serverPort: 8080,
    });
    expect(start.state).toMatchObject({
      currentStep: 8,
      selectedDb: "postgres",
      dbConfig: { host: "h" },
      selectedTables: ["s.a"],
    });
    expect(start.state.selectedLanguage).toBe("python");
    expect(start).toMatchObject({
      connectionStatus: "success",
      availableSchemas: ["s"],
      serverRunning: true,
      serverPort: 8080,
    });
  });

  it.each([
    ["a step that is not a number", { currentStep: "4" }, "currentStep", 0],
    ["a negative step", { currentStep: -2 }, "currentStep", 0],
    ["a list of the wrong shape", { selectedTables: "s.a" }, "selectedTables", []],
    ["a null list", { selectedSchemas: null }, "selectedSchemas", []],
    ["a wrong flag", { generated: "yes" }, "generated", false],
  ])("ignores %s", (_n, snap, key, want) => {
    expect((page_start(snap).state as unknown as Record<string, unknown>)[key]).toEqual(want);
  });

  it("reads an unknown connection status as idle", () =>
    expect(page_start({ connectionStatus: "open" }).connectionStatus).toBe("idle"));
});

describe("hydrated_state", () => {
  const current = {
    ...default_wizard_state(),
    mcpConfig: { ...default_mcp_config(), dbRole: "kept" },
    bundleName: "old",
  };

  it.each([
    [5, 5],
    [42, 8],
    [-1, 0],
    [undefined, 0],
  ])("clamps the saved step %s to %s", (step, want) =>
    expect(hydrated_state({ currentStep: step }, current).currentStep).toBe(want),
  );

  it("empties the password, keeps saved fields only and resets what the draft lacks", () => {
    const out = hydrated_state({ selectedDb: "postgres", dbConfig: { host: "h", password: "leak" } }, current);
    expect(out.dbConfig).toEqual({ host: "h", password: "" });
    expect(out.bundleName).toBe("");
    expect(out.mcpConfig.dbRole).toBe("kept");
  });

  it("takes the draft's mcpConfig when it holds one", () => {
    const out = hydrated_state({ mcpConfig: { ...default_mcp_config(), dbRole: "draft" } }, current);
    expect(out.mcpConfig.dbRole).toBe("draft");
  });
});
