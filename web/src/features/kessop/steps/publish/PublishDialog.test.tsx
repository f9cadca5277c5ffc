import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { type FakeBridge, flush, installBridge } from "@/test/bridge";
import { PublishDialog, type PublishDialogProps } from "./PublishDialog";
import { HEALTH_INTERVAL_MS } from "./useVellocPublish";

function cloud(over: (b: FakeBridge) => void = () => undefined): FakeBridge {
  const b = installBridge()
    .reply("vl_health", { ok: true })
    .reply("vl_list_workspaces", [{ id: "w1", name: "Team" }])
    .reply("vl_list_projects", [])
    .reply("vl_draft_artifacts_available", true)
    .reply("vl_get_url", "https://console.example")
    .reply("vl_publish_artifact", { artifact: { name: "rest-postgres", version: "v1.0.0" } })
    .reply("vl_save_draft", { draft: { name: "rest-postgres", version: "v1.0.0" } });
  over(b);
  return b;
}

async function mount(p: Partial<PublishDialogProps> = {}) {
  const onExit = vi.fn();
  render(
    <MemoryRouter>
      <PublishDialog
        files={[{ path: "server.py", content: "x" }]}
        apiType="rest"
        language="python"
        selectedDb="postgres"
        deploymentTarget="desktop"
        tables={["public.orders"]}
        bundleName={null}
        draftId="d-1"
        wizardState={{ selectedDb: "postgres" }}
        onExit={onExit}
        {...p}
      />
    </MemoryRouter>,
  );
  await act(() => flush(10));
  return onExit;
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

afterEach(() => vi.useRealTimers());

describe("PublishDialog", () => {
  it("publishes by path once however fast it is pressed, then shows the outcome", async () => {
    const b = cloud();
    await mount({ artifactPath: "/data/bundles/g1.zip", artifactZip: new Uint8Array([1, 2]) });
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("rest-postgres");
    fireEvent.click(button("Publish"));
    fireEvent.click(button("Publishing…"));
    await act(() => flush(10));
    const calls = b.callsOf("vl_publish_artifact");
    expect(calls).toHaveLength(1);
    expect(calls[0]?.args).toMatchObject({
      workspaceId: "w1",
      artifactPath: "/data/bundles/g1.zip",
      artifactZip: null,
      version: "v1.0.0",
    });
    expect(screen.getByText("Published successfully")).toBeTruthy();
    expect(screen.getByText(/to Team/)).toBeTruthy();
  });

  it("without a path or bytes neither Publish nor Publish now sends anything", async () => {
    const b = cloud();
    await mount({ artifactZip: new Uint8Array() });
    expect(button("Publish").disabled).toBe(true);
    fireEvent.click(button("Save for later"));
    await act(() => flush(10));
    expect(b.callsOf("vl_save_draft")[0]?.args).toMatchObject({
      draftId: "d-1",
      files: [{ path: "server.py", content: "x" }],
    });
    expect(screen.getByText("Saved as draft")).toBeTruthy();
    expect(button("Publish now").disabled).toBe(true);
    fireEvent.click(button("Publish now"));
    await act(() => flush(10));
    expect(b.callsOf("vl_publish_artifact")).toHaveLength(0);
  });

  it("after a cloud draft, Publish now sends the bytes", async () => {
    const b = cloud();
    await mount({ artifactZip: new Uint8Array([7, 8]) });
    fireEvent.click(button("Save for later"));
    await act(() => flush(10));
    fireEvent.click(button("Publish now"));
    await act(() => flush(10));
    expect(b.callsOf("vl_publish_artifact")[0]?.args).toMatchObject({ artifactPath: null, artifactZip: [7, 8] });
    expect(screen.getByText("Published successfully")).toBeTruthy();
  });

  it.each([
    [
      "a failed list",
      (b: FakeBridge) => b.reject("vl_list_workspaces", '{"code":"velloc.http_error"}'),
      /Could not load your workspaces \(velloc.http_error\)/,
    ],
    [
      "a reply that is no list",
      (b: FakeBridge) => b.reply("vl_list_workspaces", { error: "x" }),
      /Could not load your workspaces/,
    ],
    ["an empty list", (b: FakeBridge) => b.reply("vl_list_workspaces", []), /No workspace exists for your account yet/],
  ])("%s", async (_name, setup, shown) => {
    cloud(setup);
    await mount({ artifactPath: "/a.zip" });
    expect(screen.getByText(shown)).toBeTruthy();
    if (_name !== "an empty list") expect(screen.queryByText(/No workspace exists/)).toBeNull();
  });

  it("a failed project list is said, and the form stays usable", async () => {
    cloud((b) => b.reject("vl_list_projects", '{"code":"velloc.unreachable"}'));
    await mount({ artifactPath: "/a.zip" });
    expect(screen.getByText(/Could not load the workspace's projects \(velloc.unreachable\)/)).toBeTruthy();
    expect(button("Publish").disabled).toBe(false);
  });

  it("checks the console's health every 15 seconds and follows it", async () => {
    vi.useFakeTimers();
    let ok = true;
    const b = cloud((b) => b.on("vl_health", () => ({ ok })));
    await mount({ artifactPath: "/a.zip" });
    expect(screen.getByText("Online")).toBeTruthy();
    ok = false;
    await act(async () => {
      vi.advanceTimersByTime(HEALTH_INTERVAL_MS);
      await flush(10);
    });
    expect(b.callsOf("vl_health")).toHaveLength(2);
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(button("Publish").disabled).toBe(true);
  });
});
