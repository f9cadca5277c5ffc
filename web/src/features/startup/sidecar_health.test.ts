import { describe, expect, it } from "vitest";
import { ApiError } from "@/backend/errors";
import { HEALTHY, after_failed_read, failure_view, last_lines, shows_failure, telling_failure } from "./sidecar_health";

const noWriter = new ApiError("sidecar.no_writer");
const exited = new ApiError("sidecar.exited", { context: { reason: "exit code: 2", stderr_tail: "a\nb\n\n" } });

describe("sidecar health", () => {
  it.each([
    ["a reason beats not-attached", exited, noWriter, exited],
    [
      "a newer reason replaces an older one",
      exited,
      new ApiError("sidecar.heartbeat_failed"),
      "sidecar.heartbeat_failed",
    ],
    ["without a reason the newest failure counts", noWriter, new ApiError("internal"), "internal"],
    ["the first failure", null, noWriter, noWriter],
  ])("%s", (_n, before, next, expected) => {
    const kept = telling_failure(before, next);
    expect(typeof expected === "string" ? kept.code : kept).toBe(expected);
  });

  it.each([
    ["one failed read with a reason", [exited], false],
    ["two failed reads with a reason", [exited, noWriter], true],
    ["many failed reads without a reason", [noWriter, noWriter, noWriter, noWriter], false],
  ])("%s: failure screen %s", (_n, reads, shown) => {
    expect(shows_failure(reads.reduce(after_failed_read, HEALTHY))).toBe(shown);
  });

  it("the time limit alone shows it", () => {
    expect(shows_failure({ ...HEALTHY, overdue: true })).toBe(true);
  });

  it.each([
    [null, []],
    ["one", ["one"]],
    ["a\r\nb\n\n  \n", ["a", "b"]],
    [
      Array.from({ length: 15 }, (_, i) => String(i)).join("\n"),
      ["3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"],
    ],
  ])("last lines of %j", (text, lines) => {
    expect(last_lines(text)).toEqual(lines);
  });

  it.each([
    [
      new ApiError("sidecar.spawn_failed", { context: { error: "Permission denied (os error 13)" } }),
      /could not be started/,
      /failed: Permission denied \(os error 13\)\./,
      /scripts\/run\.sh/,
    ],
    [exited, /stopped unexpectedly/, /exit code: 2/, /missing Python package/],
    [
      new ApiError("sidecar.heartbeat_failed", { context: { stderr_tail: "" } }),
      /stopped responding/,
      /health checks/,
      /restart the program/,
    ],
    [noWriter, /is not running/, /between restarts/, /scripts\/run\.sh/],
    [null, /is not answering$/, /no answer yet/, /busy machine/],
    [
      new ApiError("sidecar.internal", { message: "boom" }),
      /not answering properly/,
      /\(sidecar\.internal\)/,
      /CORVANE_LOG=info/,
    ],
  ])("what the screen says for %s", (reason, title, what, advice) => {
    const v = failure_view(reason);
    expect(v.title).toMatch(title);
    expect(v.what).toMatch(what);
    expect(v.advice).toMatch(advice);
  });
});
