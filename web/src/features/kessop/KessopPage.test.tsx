import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { default_mcp_config, empty_field_mapping } from "@/lib/wizard/wizard_state";
import { installBridge, type FakeBridge } from "@/test/bridge";
import { stub_resize_observer } from "@/test/resize_observer";
import { KessopPage } from "./KessopPage";
import { SNAPSHOT_KEY } from "./snapshot";

interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}
function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let bridge: FakeBridge;
let saved: Record<string, unknown>[];

beforeEach(() => {
  // Timers that follow real time but end with the test: a draft save still waiting on its
  // debounce when a test ends would otherwise reach the next test's bridge.
  vi.useFakeTimers({ shouldAdvanceTime: true });
  stub_resize_observer();
  saved = [];
  bridge = installBridge();
  bridge.on("drafts_list", () => ({
    drafts: saved.length ? [{ draft_id: "d1", name: "postgres", state: {}, revision: saved.length, last_step: 0 }] : [],
  }));
  bridge.on("drafts_save", (a) => {
    saved.push((a as { payload: Record<string, unknown> }).payload);
    return { draft_id: "d1" };
  });
  bridge.reply("schema_cache_get", { hit: false });
});
afterEach(() => {
  sessionStorage.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const flush = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });

function open(path = "/kessop") {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <KessopPage />
    </MemoryRouter>,
  );
}

const step = () => Number(screen.getByTestId("step-content").dataset.step);
const next = async () => {
  fireEvent.click(screen.getByTestId("wizard-next"));
  await flush();
};

async function onConnectionStep() {
  open();
  fireEvent.click(document.querySelector("[data-engine=postgres]")!);
  await flush();
  await next();
  expect(step()).toBe(1);
  fireEvent.change(document.querySelector("#db-host")!, { target: { value: "db" } });
}

describe("KessopPage connection", () => {
  it("drops a validation answer once the form was edited", async () => {
    const answer = deferred();
    bridge.on("db_validate", () => answer.promise);
    await onConnectionStep();
    fireEvent.click(screen.getByText("Validate Connection"));
    await flush();
    expect(screen.getByText("Testing...")).toBeTruthy();
    fireEvent.change(document.querySelector("#db-host")!, { target: { value: "other" } });
    await flush();
    answer.resolve({ latencyMs: 3, sslModeUsed: "require" });
    await flush();
    expect(screen.queryByText("Connection successful")).toBeNull();
    expect(screen.getByText("Validate your connection before proceeding")).toBeTruthy();
    expect(bridge.callsOf("db_connect")).toHaveLength(0);
  });

  it("shows the catalogue's title inline, and 'Something went wrong' for an unknown code", async () => {
    bridge.reject("db_validate", "sidecar returned error: db.auth_failed");
    await onConnectionStep();
    fireEvent.click(screen.getByText("Validate Connection"));
    await flush();
    expect(screen.getByTestId("connection-error").textContent).toContain("Authentication failed");
    bridge.reject("db_validate", "sidecar returned error: db.mystery");
    fireEvent.click(screen.getByText("Validate Connection"));
    await flush();
    expect(screen.getByTestId("connection-error").textContent).toContain("Something went wrong");
  });

  it("keeps the newest tables answer when loads cross", async () => {
    const loads: Deferred[] = [];
    bridge.reply("db_validate", { latencyMs: 1, sslModeUsed: "require" });
    bridge.reply("db_schemas", { schemas: ["public", "sales"] });
    bridge.on("db_tables", () => {
      const d = deferred();
      loads.push(d);
      return d.promise;
    });
    await onConnectionStep();
    fireEvent.click(screen.getByText("Validate Connection"));
    await flush();
    await flush();
    expect(loads).toHaveLength(1);
    fireEvent.click(screen.getByRole("checkbox", { name: "sales" }));
    await flush();
    await flush();
    expect(loads).toHaveLength(2);
    loads[1]!.resolve({ tables: [{ name: "new_one", schema: "sales" }] });
    await flush();
    loads[0]!.resolve({ tables: [{ name: "old_one", schema: "public" }] });
    await flush();
    await next();
    expect(screen.getByText("new_one")).toBeTruthy();
    expect(screen.queryByText("old_one")).toBeNull();
  });

  it("shows the tables while the schema cache is still storing them", async () => {
    const stored = deferred();
    bridge.reply("db_validate", { latencyMs: 1, sslModeUsed: "require" });
    bridge.reply("db_schemas", { schemas: ["public"] });
    bridge.reply("db_tables", { tables: [{ name: "orders", schema: "public" }] });
    bridge.on("schema_cache_put", () => stored.promise);
    await onConnectionStep();
    fireEvent.click(screen.getByText("Validate Connection"));
    await flush();
    await flush();
    expect(bridge.callsOf("schema_cache_put")).toHaveLength(1);
    await next();
    expect(step()).toBe(2);
    expect(screen.getByText("orders")).toBeTruthy();
    expect(screen.queryByText("Querying database schema...")).toBeNull();
    stored.resolve({});
  });
});

describe("KessopPage guard", () => {
  it("a refused engine change keeps the engine, its port and the connection state", async () => {
    vi.useFakeTimers();
    const settle = (ms = 0) =>
      act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
    sessionStorage.setItem(
      SNAPSHOT_KEY,
      JSON.stringify({
        currentStep: 0,
        selectedDb: "mysql",
        dbConfig: { host: "db", port: "3306" },
        generated: true,
        result: { generation_id: "g1" },
        connectionStatus: "success",
        serverRunning: true,
        serverPort: 8123,
      }),
    );
    open();
    fireEvent.click(document.querySelector("[data-engine=postgres]")!);
    await settle();
    expect(screen.getByText("Restart needed")).toBeTruthy();
    expect(screen.getByText("8123")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    await settle();
    expect(document.querySelector("[data-engine=mysql]")!.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByTestId("wizard-next"));
    await settle();
    expect((document.querySelector("#db-port") as HTMLInputElement).value).toBe("3306");
    expect(screen.getByText("Connection successful")).toBeTruthy();
    // Past every debounce and retry: the restored state may be saved, the refused engine never.
    await settle(10_000);
    expect(saved.map((p) => (p.state as { selectedDb?: unknown }).selectedDb)).not.toContain("postgres");
  });
});

describe("KessopPage autosave", () => {
  it("retries a failed save with back-off and reports it saved", async () => {
    vi.useFakeTimers();
    open();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.click(document.querySelector("[data-engine=postgres]")!);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(saved).toHaveLength(1);
    let fail = true;
    bridge.on("drafts_save", (a) => {
      if (fail) {
        fail = false;
        return Promise.reject('{"code":"drafts.save_failed","details":{"reason":"database or disk is full"}}');
      }
      saved.push((a as { payload: Record<string, unknown> }).payload);
      return { draft_id: "d1" };
    });
    fireEvent.click(screen.getByTestId("wizard-next"));
    // The debounce, then the failure; then the retry's back-off and its own debounce.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(fail).toBe(false);
    const { save_status_store } = await import("@/lib/save_status_store");
    expect(save_status_store.getState().state).toBe("error");
    // The footer says what failed and why.
    expect(save_status_store.getState().failure).toBe("Couldn't save draft: database or disk is full");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4100);
    });
    expect(save_status_store.getState().state).toBe("saved");
    expect(save_status_store.getState().failure).toBeUndefined();
    expect(save_status_store.getState().lastSavedAt).toEqual(expect.any(Number));
    const last = saved.at(-1)!;
    expect(last.last_step).toBe(1);
    expect((last.state as { dbConfig: unknown }).dbConfig).toEqual({ port: "5432" });
  });
});

describe("KessopPage input-changed notice", () => {
  it("goes once the user generates again", async () => {
    sessionStorage.setItem(
      SNAPSHOT_KEY,
      JSON.stringify({
        currentStep: 4,
        selectedDb: "postgres",
        dbConfig: { host: "db", port: "5432", database: "shop", username: "u", password: "p" },
        selectedSchemas: ["shop"],
        tableMode: "tables",
        selectedTables: ["shop.orders"],
        selectedApiType: "rest",
        connectionStatus: "success",
        generated: true,
        result: { generation_id: "g1", api_name: "orders" },
      }),
    );
    bridge.reply("gen_generate", { generation_id: "g2", api_name: "orders" });
    open();
    await flush();
    expect(step()).toBe(4);
    fireEvent.click(screen.getByRole("radio", { name: /GraphQL/ }));
    await flush();
    const notice = "Input changed — generated output cleared. Re-run Generate when ready.";
    expect(screen.getByText(notice)).toBeTruthy();
    await next();
    await next();
    expect(step()).toBe(6);
    await next(); // Next on the Generate step generates
    await flush();
    expect(bridge.callsOf("gen_generate")).toHaveLength(1);
    expect(screen.queryByText(notice)).toBeNull();
  });
});

describe("KessopPage schema choice", () => {
  it("unticking a schema drops its tables with their mapping, masks and rules, and says so", async () => {
    const docs = "media.docs";
    const entry = { mutationPolicy: "read_only", maskedColumns: [], omittedColumns: [], toolRoleGrants: {} };
    sessionStorage.setItem(
      SNAPSHOT_KEY,
      JSON.stringify({
        currentStep: 1,
        selectedDb: "postgres",
        dbConfig: { host: "db", port: "5432", database: "shop", username: "u", password: "p" },
        selectedSchemas: ["sales", "media"],
        availableSchemas: ["sales", "media"],
        selectedTables: ["sales.customer", docs],
        selectedColumnsByTable: { [docs]: ["id"] },
        fieldMappingByTable: {
          "sales.customer": { ...empty_field_mapping(), endpointName: "clients" },
          [docs]: { ...empty_field_mapping(), endpointName: "papers" },
        },
        selectedApiType: "rest",
        mcpConfig: {
          ...default_mcp_config(),
          perTable: [
            { ...entry, table: "customer", schema: "sales", maskedColumns: ["email"] },
            { ...entry, table: "docs", schema: "media", maskedColumns: ["body"] },
          ],
        },
        abacPolicy: {
          enabled: false,
          attributeSchema: [],
          rules: [{ id: "r1", effect: "allow", action: ["read"], resource: { table: ["docs"] }, conditions: [] }],
        },
        connectionStatus: "success",
      }),
    );
    bridge.reply("db_validate", { latencyMs: 1, sslModeUsed: "require" });
    bridge.reply("db_tables", { tables: [{ name: "customer", schema: "sales" }] });
    bridge.reply("gen_generate", { generation_id: "g1", api_name: "customer" });
    open();
    await flush();
    expect(step()).toBe(1);
    fireEvent.click(screen.getByRole("checkbox", { name: "media" }));
    await flush();
    const note = () => screen.getByTestId("dropped-tables").textContent;
    expect(note()).toContain("media.docs left the selection");
    await next();
    expect(step()).toBe(2);
    expect(note()).toContain("media.docs left the selection");
    expect(screen.getByTestId("selected-count").textContent).toBe("1 tables selected");
    await next();
    expect(screen.getAllByTestId("mapping-table").map((b) => b.textContent)).toEqual(["customer"]);
    await next();
    await next();
    await next();
    expect(step()).toBe(6);
    await next();
    await flush();
    const sent = bridge.callsOf("gen_generate")[0]!.args as Record<string, unknown>;
    expect(sent).toMatchObject({
      tableName: "customer",
      schema: "sales",
      maskedColumnsByTable: { customer: ["email"] },
    });
    expect(sent.fieldMappingByTable).toEqual({ customer: { endpoint_name: "clients" } });
    expect(JSON.stringify(sent)).not.toContain("docs");
  });
});
