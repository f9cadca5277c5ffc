import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge, type FakeBridge } from "@/test/bridge";
import { TERMS_STORAGE_KEY, read_terms_acceptance, record_terms_acceptance, terms_accepted } from "./terms";
import { TermsGate } from "./TermsGate";

describe("terms acceptance record", () => {
  it.each([
    ["nothing stored", null, false],
    ["not JSON", "{oops", false],
    ["version 0", '{"accepted_at":"2026-01-01T00:00:00.000Z","version":0}', false],
    ["version as text", '{"accepted_at":"2026-01-01T00:00:00.000Z","version":"1"}', false],
    ["no accepted_at", '{"version":1}', false],
    ["a JSON array", "[1]", false],
    ["version 1", '{"accepted_at":"2026-01-01T00:00:00.000Z","version":1}', true],
    ["version 2", '{"accepted_at":"x","version":2}', true],
  ])("%s", (_n, stored, accepted) => {
    if (stored !== null) localStorage.setItem(TERMS_STORAGE_KEY, stored);
    expect(terms_accepted()).toBe(accepted);
  });

  it("writes accepted_at first and version 1 second", () => {
    record_terms_acceptance(localStorage, new Date(Date.UTC(2026, 4, 6, 7, 8, 9, 10)));
    expect(localStorage.getItem(TERMS_STORAGE_KEY)).toBe('{"accepted_at":"2026-05-06T07:08:09.010Z","version":1}');
    expect(read_terms_acceptance()).toEqual({ accepted_at: "2026-05-06T07:08:09.010Z", version: 1 });
  });

  it("a storage that throws counts as not accepted", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
    } as unknown as Storage;
    expect(terms_accepted(broken)).toBe(false);
  });
});

describe("TermsGate", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installBridge();
  });

  it("stands in front of its children until accepted", () => {
    render(
      <TermsGate>
        <p>frame</p>
      </TermsGate>,
    );
    expect(screen.queryByText("frame")).toBeNull();
    expect(screen.getByText("Please review and accept before continuing.")).toBeTruthy();
    fireEvent.click(screen.getByText("I accept"));
    expect(screen.getByText("frame")).toBeTruthy();
    expect(terms_accepted()).toBe(true);
  });

  it("passes straight through once accepted", () => {
    record_terms_acceptance();
    render(
      <TermsGate>
        <p>frame</p>
      </TermsGate>,
    );
    expect(screen.getByText("frame")).toBeTruthy();
  });

  it("opens the terms page in the browser instead of navigating", () => {
    render(<TermsGate />);
    const link = screen.getByText("Read the full Terms & Conditions →");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.callsOf("open_external_url")[0]!.args).toEqual({ url: "https://corvane.dev/terms" });
  });

  it("Decline & quit asks the program to quit; a failure only warns", async () => {
    render(<TermsGate />);
    fireEvent.click(screen.getByText("Decline & quit"));
    await waitFor(() => expect(bridge.callsOf("app_quit")).toHaveLength(1));
    expect(bridge.callsOf("app_quit")[0]!.hasArgs).toBe(false);

    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    bridge.reject("app_quit", "Command app_quit not found");
    fireEvent.click(screen.getByText("Decline & quit"));
    await waitFor(() => expect(warn).toHaveBeenCalledWith("app quit not available; close via OS controls"));
    expect(screen.getByText("I accept")).toBeTruthy();
  });
});
