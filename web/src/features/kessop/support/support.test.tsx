import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installBridge } from "@/test/bridge";
import { ReconnectDatabaseDialog, summary_lines } from "./ReconnectDatabaseDialog";
import { guarded_change } from "./useInputChangeGuard";
import { schema_cache } from "./useSchemaCache";

describe("guarded_change", () => {
  it.each<[string, boolean, boolean, boolean | undefined, { applied: boolean; invalidated: boolean; asked: boolean }]>([
    ["nothing generated", false, false, undefined, { applied: true, invalidated: false, asked: false }],
    ["generated, no server", true, false, undefined, { applied: true, invalidated: true, asked: false }],
    ["server running, confirmed", true, true, true, { applied: true, invalidated: true, asked: true }],
    ["server running, refused", true, true, false, { applied: false, invalidated: false, asked: true }],
  ])("%s", async (_n, isGenerated, previewRunning, answer, want) => {
    const order: string[] = [];
    const onConfirmNeeded = vi.fn(async () => answer ?? false);
    const ok = await guarded_change(
      { isGenerated, previewRunning, onInvalidate: () => order.push("invalidate"), onConfirmNeeded },
      (v: string) => order.push(`set ${v}`),
      "x",
    );
    expect(ok).toBe(want.applied);
    expect(order).toEqual([...(want.applied ? ["set x"] : []), ...(want.invalidated ? ["invalidate"] : [])]);
    expect(onConfirmNeeded).toHaveBeenCalledTimes(want.asked ? 1 : 0);
  });
});

describe("schema_cache", () => {
  it("counts a failed read as a miss and swallows failed writes", async () => {
    installBridge()
      .reject("schema_cache_get", "boom")
      .reject("schema_cache_put", "boom")
      .reject("schema_cache_invalidate", "boom");
    const key = { host: "h", port: "1", database: "d", username: "u" };
    expect(await schema_cache.get(key)).toEqual({ hit: false });
    await expect(schema_cache.put(key, { tables: [], schemas: [] })).resolves.toBeUndefined();
    await expect(schema_cache.invalidate(key)).resolves.toBeUndefined();
  });
  it("sends the key with the value beside it", async () => {
    const bridge = installBridge();
    await schema_cache.put({ host: "h", port: "1", database: "d", username: "u" }, { tables: ["t"], schemas: ["s"] });
    expect(bridge.callsOf("schema_cache_put")[0]!.args).toEqual({
      payload: { host: "h", port: "1", database: "d", username: "u", data: { tables: ["t"], schemas: ["s"] } },
    });
  });
});

describe("summary_lines", () => {
  it.each<[string | null, Record<string, string>, [string, string][]]>([
    [
      "postgres",
      { host: "db", port: "5432", database: "app", username: "u" },
      [
        ["Host", "db:5432"],
        ["Database", "app"],
        ["Username", "u"],
      ],
    ],
    ["postgres", { port: "5432" }, [["Port", "5432"]]],
    [
      "snowflake",
      { account: "", warehouse: "WH", username: "u" },
      [
        ["Warehouse", "WH"],
        ["Username", "u"],
      ],
    ],
    [
      "bigquery",
      { region: "eu", database: "proj" },
      [
        ["Region", "eu"],
        ["Database / project", "proj"],
      ],
    ],
  ])("%s %j", (engine, config, want) => expect(summary_lines(engine, config)).toEqual(want));
});

describe("ReconnectDatabaseDialog", () => {
  it("submits on Enter even when empty, while Connect stays disabled", () => {
    const onSubmit = vi.fn(async () => undefined);
    render(
      <ReconnectDatabaseDialog
        open
        engine="postgres"
        config={{ host: "db" }}
        onSubmit={onSubmit}
        onCancel={() => undefined}
      />,
    );
    const field = screen.getByPlaceholderText("Enter database password");
    expect((screen.getByRole("button", { name: "Connect" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onSubmit).toHaveBeenCalledWith("");
  });
});
