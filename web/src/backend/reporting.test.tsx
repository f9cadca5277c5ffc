import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { format_ring_line, install_console_ring } from "./console_ring";
import { ErrorBoundary } from "./ErrorBoundary";
import { open_error_report } from "./error_report";
import { ErrorReportDialog } from "./ErrorReportDialog";
import { show_error_toast } from "./error_toast";
import { ApiError } from "./errors";

describe("error toast and report dialog", () => {
  let created: Blob[];
  // The toaster leaves timers behind (removal after its exit animation) that would fire after
  // the environment is gone: they run on a fake clock that moves with real time, and whatever
  // is still pending once the toaster is unmounted is dropped.
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
  });
  afterEach(() => {
    cleanup();
    vi.clearAllTimers();
    vi.useRealTimers();
  });
  beforeEach(() => {
    created = [];
    URL.createObjectURL = vi.fn((b: Blob) => {
      created.push(b);
      return "blob:x";
    }) as typeof URL.createObjectURL;
    URL.revokeObjectURL = vi.fn();
  });

  it("Report opens the dialog and Download saves the JSON report", async () => {
    const clicks: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicks.push(this.download);
    });
    render(
      <>
        <Toaster />
        <ErrorReportDialog />
      </>,
    );
    act(() => show_error_toast(new ApiError("db.unreachable", { context: { host: "h" } }), "Connect failed"));
    expect(await screen.findByText("Can't reach the database")).toBeTruthy();
    fireEvent.click(await screen.findByText("Report"));
    expect(await screen.findByText("Report this error")).toBeTruthy();
    expect(screen.getByText("db.unreachable")).toBeTruthy();
    fireEvent.click(screen.getByText("Download report"));
    expect(clicks).toHaveLength(1);
    expect(clicks[0]).toMatch(/^error-db\.unreachable-\d+\.json$/);
    const text = await created[0]!.text();
    expect(created[0]!.type).toBe("application/json");
    const report = JSON.parse(text) as Record<string, unknown>;
    expect(report).toMatchObject({
      code: "db.unreachable",
      app_version: __APP_VERSION__,
      details: { context: { host: "h" } },
    });
    expect(text).toContain('\n  "code"');
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:x");
    expect(screen.queryByText("Report this error")).toBeNull();
  });

  it("a Report click with no dialog mounted only warns", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    open_error_report(new ApiError("x.y", 1));
    expect(warn).toHaveBeenCalledWith("No ErrorReportDialog mounted; Report click ignored", { code: "x.y" });
  });
});

function Boom({ message }: { message: string }): never {
  throw new Error(message);
}

describe("ErrorBoundary", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });

  it.each([
    ["a message, trimmed", "  kaput  ", "kaput"],
    ["a blank message", "   ", "An unexpected error occurred. If it persists, contact support."],
  ])("shows %s", (_n, message, shown) => {
    render(
      <ErrorBoundary>
        <Boom message={message} />
      </ErrorBoundary>,
    );
    expect(screen.getByText("Something went wrong")).toBeTruthy();
    expect(screen.getByText(shown)).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith("ErrorBoundary caught:", expect.any(Error), expect.anything());
  });

  it("shows a backend failure in the catalogue's words, not as its code", () => {
    const Throws = (): never => {
      throw new ApiError("db.unreachable");
    };
    render(
      <ErrorBoundary>
        <Throws />
      </ErrorBoundary>,
    );
    expect(screen.getByText(/^Can't reach the database\. Check the host, port/)).toBeTruthy();
    expect(screen.queryByText("db.unreachable")).toBeNull();
  });

  it("shows the given fallback and recovers on Try again", () => {
    render(
      <ErrorBoundary fallback={<p>custom</p>}>
        <Boom message="x" />
      </ErrorBoundary>,
    );
    expect(screen.getByText("custom")).toBeTruthy();

    let fail = true;
    function Maybe() {
      if (fail) throw new Error("once");
      return <p>fine</p>;
    }
    render(
      <ErrorBoundary>
        <Maybe />
      </ErrorBoundary>,
    );
    fail = false;
    fireEvent.click(screen.getByText("Try again"));
    expect(screen.getByText("fine")).toBeTruthy();
  });
});

describe("console ring", () => {
  afterEach(() => {
    delete window.__corvane_recent_errors;
  });

  it.each([
    ["text and JSON", "error", ["a", { b: 1 }, 3], 'ERROR a {"b":1} 3'],
    ["undefined gives the empty text", "warn", ["x", undefined], "WARN x "],
    [
      "unserialisable falls back to text",
      "warn",
      [
        (() => {
          const o: Record<string, unknown> = {};
          o.self = o;
          return o;
        })(),
      ],
      "WARN [object Object]",
    ],
  ] as const)("formats %s", (_n, level, args, tail) => {
    const line = format_ring_line(level, [...args], new Date(Date.UTC(2026, 0, 1)));
    expect(line).toBe("[2026-01-01T00:00:00.000Z] " + tail);
  });

  it("formats an error with its stack", () => {
    const e = new TypeError("bad");
    e.stack = "STACK";
    expect(format_ring_line("error", [e], new Date(0))).toBe("[1970-01-01T00:00:00.000Z] ERROR TypeError: bad\nSTACK");
  });

  it("keeps the last 20 lines and wraps the console once", () => {
    const original = vi.fn();
    console.error = original;
    console.warn = vi.fn();
    install_console_ring();
    const wrapped = console.error;
    install_console_ring();
    expect(console.error).toBe(wrapped);
    for (let i = 0; i < 25; i++) console.error("e" + i);
    console.warn("last");
    const ring = window.__corvane_recent_errors!;
    expect(ring).toHaveLength(20);
    expect(ring[0]).toMatch(/ERROR e6$/);
    expect(ring[19]).toMatch(/WARN last$/);
    expect(original).toHaveBeenCalledTimes(25);

    window.dispatchEvent(new ErrorEvent("error", { message: "boom", filename: "a.js", lineno: 1, colno: 2 }));
    expect(ring[19]).toMatch(/ERROR boom \(a\.js:1:2\)$/);
  });
});
