import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ConflictMatch } from "./preview_values";
import { RunningServerConflictDialog } from "./RunningServerConflictDialog";
import { ServerStatusPill } from "./ServerStatusPill";

describe("conflict dialog", () => {
  it.each([
    ["silent_attach", "Server already running", ["Cancel", "Open running server"]],
    ["drift", "Code customized since start", ["Cancel", "Open running server", "Stop & regenerate"]],
    ["different_inputs", "A server is running with different inputs", ["Keep it and cancel", "Stop it and regenerate"]],
  ])("%s: %s", (match, title, buttons) => {
    render(
      <RunningServerConflictDialog
        result={{
          match: match as ConflictMatch,
          display_name: "Orders",
          port: 8001,
          start_hash: "abcdef123",
          current_hash: "987654zzz",
        }}
        onAction={() => undefined}
        onClose={() => undefined}
      />,
    );
    expect(screen.getByText(title)).toBeTruthy();
    const labels = screen
      .getAllByRole("button")
      .map((b) => b.textContent)
      .filter((t) => t !== "Close");
    expect(labels).toEqual(buttons);
  });

  it("the drift text shows six characters of each hash; a choice is reported", () => {
    const onAction = vi.fn();
    render(
      <RunningServerConflictDialog
        result={{
          match: "drift",
          display_name: "Orders",
          port: 8001,
          start_hash: "abcdef123",
          current_hash: "987654zzz",
        }}
        onAction={onAction}
        onClose={() => undefined}
      />,
    );
    expect(screen.getByText("abcdef")).toBeTruthy();
    expect(screen.getByText("987654")).toBeTruthy();
    fireEvent.click(screen.getByText("Stop & regenerate"));
    expect(onAction).toHaveBeenCalledWith("stop_and_regenerate");
  });

  it("match none shows nothing", () => {
    render(
      <RunningServerConflictDialog result={{ match: "none" }} onAction={() => undefined} onClose={() => undefined} />,
    );
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("server status pill", () => {
  it("keeps the last port while running, forgets it when stopped", () => {
    const view = render(<ServerStatusPill serverRunning serverPort={8001} />);
    expect(screen.getByTestId("server-status-pill").textContent).toBe("Online:8001");
    view.rerender(<ServerStatusPill serverRunning serverPort={null} />);
    expect(screen.getByTestId("server-status-pill").textContent).toBe("Online:8001");
    view.rerender(<ServerStatusPill serverRunning={false} serverPort={8001} />);
    expect(screen.getByTestId("server-status-pill").textContent).toBe("Offline");
    view.rerender(<ServerStatusPill serverRunning />);
    expect(screen.getByTestId("server-status-pill").textContent).toBe("Online");
  });
});
