import { renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge, type FakeBridge } from "@/test/bridge";
import { default_wizard_state } from "@/lib/wizard/wizard_state";
import type { WizardState } from "@/lib/wizard/wizard_state";
import { useDraftBinding } from "./useDraftBinding";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installBridge();
});

function bound(draftIdQuery: string) {
  const initial = default_wizard_state();
  const setW = vi.fn<(next: WizardState) => void>();
  const onHydrated = vi.fn<(step: number) => void>();
  renderHook(() =>
    useDraftBinding({
      w: initial,
      wRef: { current: initial },
      setW: setW as never,
      onHydrated,
      draftIdQuery,
      fromSnapshot: false,
    }),
  );
  return { setW, onHydrated };
}

describe("useDraftBinding", () => {
  it("opens a draft listed as a summary with the whole state fetched through drafts_get", async () => {
    const summary = { selectedDb: "postgres" };
    const whole = { selectedDb: "postgres", bundleName: "warehouse", currentStep: 2 };
    bridge.reply("drafts_list", {
      drafts: [{ draft_id: "d1", name: "Big", state: summary, state_omitted: true, revision: 2, updated_at: 5 }],
    });
    bridge.on("drafts_get", () => ({ draft_id: "d1", name: "Big", state: whole, revision: 2, updated_at: 5 }));
    const { setW, onHydrated } = bound("d1");
    await waitFor(() => expect(setW).toHaveBeenCalled());
    expect(bridge.callsOf("drafts_get").map((c) => c.args)).toEqual([{ draftId: "d1", ownerSub: undefined }]);
    expect(setW.mock.calls[0]![0]).toMatchObject({ selectedDb: "postgres", bundleName: "warehouse" });
    expect(onHydrated).toHaveBeenCalledWith(2);
  });

  it("opens a draft listed whole without asking for it again", async () => {
    bridge.reply("drafts_list", {
      drafts: [{ draft_id: "d1", name: "Small", state: { bundleName: "shop" }, revision: 1, updated_at: 5 }],
    });
    const { setW } = bound("d1");
    await waitFor(() => expect(setW).toHaveBeenCalled());
    expect(setW.mock.calls[0]![0]).toMatchObject({ bundleName: "shop" });
    expect(bridge.callsOf("drafts_get")).toEqual([]);
  });
});
