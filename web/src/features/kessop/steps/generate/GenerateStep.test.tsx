import { act, render, screen } from "@testing-library/react";
import { useState } from "react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { type WizardState, default_wizard_state } from "@/lib/wizard/wizard_state";
import { type FakeBridge, flush, installBridge } from "@/test/bridge";
import { step_table } from "../../step_table";
import { compose_generation } from "./generation_request";
import { GenerateStep } from "./GenerateStep";
import { type GenerationPageState, default_generation_state } from "../../wizard_flow";

const REPLY = {
  generation_id: "g-1",
  artifact_path: "/data/bundles/g-1.zip",
  source_path: "/data/bundles/g-1",
  api_name: "orders",
  columns_count: 2,
};

function mount(over: Partial<WizardState>, connected = true) {
  const seen: { state: WizardState; generation: GenerationPageState } = {
    state: default_wizard_state(),
    generation: default_generation_state(),
  };
  let run: (() => Promise<void>) | null = null;
  let show: (on: boolean) => void = () => undefined;
  function Host() {
    const [shown, setShown] = useState(true);
    show = setShown;
    const [state, setStateRaw] = useState<WizardState>({
      ...default_wizard_state(),
      selectedDb: "postgres",
      selectedApiType: "rest",
      selectedTables: ["public.orders"],
      ...over,
    });
    const [generation, setGeneration] = useState(default_generation_state());
    seen.state = state;
    seen.generation = generation;
    if (!shown) return null;
    return (
      <GenerateStep
        state={state}
        setState={(p) => setStateRaw((s) => ({ ...s, ...(typeof p === "function" ? p(s) : p) }))}
        generation={generation}
        setGeneration={setGeneration}
        generationRequest={() => compose_generation(step_table, state, [])}
        connectionStatus={connected ? "success" : "idle"}
        validation={null}
        apiBaseName="orders"
        ensureConnected={() => connected}
        registerGenerate={(r) => (run = r)}
        onBundleNameChange={() => undefined}
      />
    );
  }
  render(
    <MemoryRouter>
      <Host />
    </MemoryRouter>,
  );
  return {
    seen,
    show: (on: boolean) => act(() => show(on)),
    generate: async () => {
      await act(async () => {
        await run?.();
        await flush(10);
      });
    },
  };
}

const bridge = (): FakeBridge =>
  installBridge()
    .reply("gen_generate", REPLY)
    .reply("gen_read_artifact_zip", { zip_base64: "AQID" })
    .reply("vl_read_artifact_files", [
      { path: "server.py", content: "x" },
      { path: "openapi.json", content: "{}" },
    ]);

describe("generate_bundle", () => {
  it("sends the request, keeps the reply, then reads the archive and the sources' files", async () => {
    const b = bridge();
    const { seen, generate } = mount({ selectedColumnsByTable: { "public.orders": ["id", "total"] } });
    await generate();
    expect(b.callsOf("gen_generate")[0]?.args).toEqual({
      apiType: "rest",
      tableName: "orders",
      selectedColumns: ["id", "total"],
      schema: "public",
    });
    expect(seen.state.generated).toBe(true);
    expect(seen.generation.artifactBytes).toEqual(new Uint8Array([1, 2, 3]));
    expect(b.callsOf("vl_read_artifact_files")[0]?.args).toEqual({ artifactPath: "/data/bundles/g-1" });
    expect(screen.getByText("Your REST API is ready.")).toBeTruthy();
    expect(screen.getByText("openapi.json")).toBeTruthy();
  });

  it("a second generation reads the files again although the path is the same", async () => {
    const b = bridge();
    const { generate } = mount({});
    await generate();
    await generate();
    expect(b.callsOf("vl_read_artifact_files")).toHaveLength(2);
  });

  it.each([
    ["no open connection", {}, false],
    ["a blank bundle name", { selectedTables: ["a.x", "b.y"], bundleName: " " }, true],
    [
      "a rule that allows every caller unticked",
      {
        abacPolicy: {
          enabled: true,
          attributeSchema: [],
          rules: [{ id: "r", effect: "allow" as const, action: ["read"], resource: { table: [] }, conditions: [] }],
        },
      },
      true,
    ],
  ])("%s sends nothing", async (_name, over, connected) => {
    const b = bridge();
    const { seen, generate } = mount(over, connected);
    await generate();
    expect(b.callsOf("gen_generate")).toHaveLength(0);
    expect(seen.state.generated).toBe(false);
    expect(seen.generation.generating).toBe(false);
  });

  it.each([
    ["are sent as its columns", { columns: ["one", { name: "two" }] }, 1],
    ["none: nothing is generated", { columns: [] }, 0],
  ])("a custom query's preview columns %s", async (_n, preview, sent) => {
    const b = bridge().reply("db_preview_query", preview);
    const { generate } = mount({ tableMode: "query", customQuery: "select" });
    await generate();
    expect(b.callsOf("db_preview_query")[0]?.args).toEqual({ query: "select", limit: 1 });
    expect(b.callsOf("gen_generate")).toHaveLength(sent);
    if (sent) {
      expect(b.callsOf("gen_generate")[0]?.args).toEqual({
        apiType: "rest",
        customQuery: "select",
        selectedColumns: ["one", "two"],
        endpointName: "custom_query",
      });
    }
  });

  it("a failed generation keeps the earlier state and records the duration", async () => {
    const b = bridge().reject("gen_generate", '{"code":"gen.schema_incompatible"}');
    const { seen, generate } = mount({});
    await generate();
    expect(b.callsOf("gen_generate")).toHaveLength(1);
    expect(seen.state.result).toBeNull();
    expect(typeof seen.generation.durationMs).toBe("number");
  });

  it("a file read begun before the step was left still loads, and lands, when it is shown again", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const b = bridge().on("vl_read_artifact_files", () => new Promise((r) => (answer = r)));
    const { seen, generate, show } = mount({});
    await generate();
    await show(false);
    await show(true);
    expect(seen.generation.filesLoading).toBe(true);
    expect(screen.getByText("Loading bundle files…")).toBeTruthy();
    answer([{ path: "server.py", content: "x" }]);
    await act(() => flush(10));
    expect(b.callsOf("vl_read_artifact_files")).toHaveLength(1);
    expect(seen.generation.files).toEqual([{ path: "server.py", content: "x" }]);
    expect(seen.generation.filesLoading).toBe(false);
  });
});
