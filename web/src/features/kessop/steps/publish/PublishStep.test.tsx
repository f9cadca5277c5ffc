import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it } from "vitest";
import { default_wizard_state } from "@/lib/wizard/wizard_state";
import { flush, installBridge } from "@/test/bridge";
import { PublishStep } from "./PublishStep";
import { default_generation_state } from "../../wizard_flow";

async function save_for_later(activeDraftId: string | null) {
  const b = installBridge()
    .reply("vl_health", { ok: true })
    .reply("vl_list_workspaces", [{ id: "w1", name: "Team" }])
    .reply("vl_list_projects", [])
    .reply("vl_draft_artifacts_available", true)
    .reply("vl_save_draft", { draft: { name: "n", version: "v" } });
  const state = {
    ...default_wizard_state(),
    selectedDb: "postgres",
    selectedApiType: "rest" as const,
    selectedTables: ["public.orders"],
    dbConfig: { ...default_wizard_state().dbConfig, host: "db", username: "u", password: "secret" },
    generated: true,
    result: { generation_id: "g", artifact_path: "/a.zip" },
  };
  render(
    <MemoryRouter>
      <PublishStep
        state={state}
        generation={default_generation_state()}
        activeDraftId={activeDraftId}
        publishDraftId="page-id"
        onExit={() => undefined}
        onStateChange={() => undefined}
      />
    </MemoryRouter>,
  );
  await act(() => flush(10));
  fireEvent.click(screen.getByRole("button", { name: "Save for later" }));
  await act(() => flush(10));
  return b.callsOf("vl_save_draft")[0]?.args as { draftId: string; wizardState: { dbConfig: Record<string, unknown> } };
}

describe("PublishStep", () => {
  it.each([
    ["the active draft's id", "draft-7", "draft-7"],
    ["the page's id while no draft is active", null, "page-id"],
  ])("the cloud draft carries %s", async (_name, active, sent) => {
    const args = await save_for_later(active);
    expect(args.draftId).toBe(sent);
    expect(args.wizardState.dbConfig).not.toHaveProperty("password");
    expect(args.wizardState.dbConfig.host).toBe("db");
  });
});
