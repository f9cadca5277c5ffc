import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useNavigate } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset_servers_store } from "@/lib/servers/servers_store";
import { flush, installBridge, type FakeBridge } from "@/test/bridge";
import { CloudPickupPage } from "./CloudPickupPage";
import type { RunPickupState } from "./pickup_helpers";
import { PickupRunPage } from "./PickupRunPage";

let bridge: FakeBridge;
let go: (path: string) => void = () => undefined;

beforeEach(() => {
  bridge = installBridge();
});
afterEach(() => reset_servers_store());

function Navigator() {
  const navigate = useNavigate();
  go = (path) => void navigate(path);
  return null;
}

const at = (path: string, state?: unknown) =>
  render(
    <MemoryRouter initialEntries={[{ pathname: path, state }]}>
      <Navigator />
      <Routes>
        <Route path="/cloud-pickup/:genId" element={<CloudPickupPage />} />
        <Route path="/cloud-pickup/:genId/run" element={<PickupRunPage />} />
      </Routes>
    </MemoryRouter>,
  );

const RUN_STATE: RunPickupState = {
  fromPickup: true,
  bundleName: "orders_api",
  apiType: "rest",
  tables: ["orders"],
  artifactPath: null,
  pickupDir: "/p",
  dbHint: { dbKind: "postgres", dbHost: "db.local", dbUser: "app" },
};

describe("CloudPickupPage", () => {
  it("shows the newer pickup when the older one's answers arrive last", async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    bridge.on("history_find_by_cloud_gen_id", (a) => new Promise((r) => (pending[String(a?.generationId)] = r)));
    bridge.on("kessop_read_pickup_manifest", (a) => ({
      bundle_name: `bundle_of_${String(a?.generationId)}`,
      tables: [],
    }));
    at("/cloud-pickup/old");
    await act(() => flush());
    act(() => go("/cloud-pickup/new"));
    await act(() => flush());
    pending["new"]!({ published: false });
    await act(() => flush(10));
    pending["old"]!({ published: true });
    await act(() => flush(10));
    expect(screen.getByText(/bundle_of_new/)).toBeTruthy();
    expect(screen.queryByText(/bundle_of_old/)).toBeNull();
    expect(screen.queryByText("✓ In your workspace")).toBeNull();
  });

  it("publishes without a cloud session as no user, then reads the record again", async () => {
    let published = false;
    bridge.on("history_find_by_cloud_gen_id", () => ({ published }));
    bridge.reject("auth_session", '{"code":"auth.not_signed_in"}');
    bridge.on("gen_publish", () => {
      published = true;
      return { published: true };
    });
    at("/cloud-pickup/g1", {
      generation_id: "g1",
      table_name: "orders",
      api_type: "graphql",
      pickup_dir: "/p",
    });
    await act(() => flush(10));
    expect(screen.getByText(/Bundle "orders" — GRAPHQL/)).toBeTruthy();
    expect(bridge.callsOf("kessop_read_pickup_manifest")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Publish to Workspace" }));
    await act(() => flush(20));
    expect(bridge.callsOf("gen_publish")[0]!.args).toEqual({
      generationId: "g1",
      bundleName: "orders",
      apiType: "graphql",
      userSub: null,
    });
    expect(screen.getByText("✓ In your workspace")).toBeTruthy();
    expect(screen.getByRole("link", { name: "Open in History" })).toBeTruthy();
  });

  it("keeps a linked table name inside the docs route", async () => {
    bridge.reply("history_find_by_cloud_gen_id", null);
    at("/cloud-pickup/g2", { generation_id: "g2", table_name: "../../servers?x=1", api_type: "rest" });
    await act(() => flush(10));
    expect(screen.getByRole("link", { name: "View docs" }).getAttribute("href")).toBe(
      "/docs/rest/..%2F..%2Fservers%3Fx%3D1",
    );
  });
});

describe("PickupRunPage", () => {
  const fillPassword = () =>
    fireEvent.change(screen.getByLabelText("Password"), {
      target: { value: "secret" },
    });

  it("starts the picked-up bundle itself with the link's connection", async () => {
    bridge.reply("db_validate", { latencyMs: 3, sslModeUsed: "require" });
    bridge.reply("servers_start", {
      generation_id: "g1",
      server_key: "orders_api_rest",
      port: 8123,
      status: "running",
    });
    bridge.reply("servers_list", {
      servers: [
        {
          generation_id: "g1",
          server_key: "orders_api_rest",
          lan_ip: "10.0.0.2",
        },
      ],
    });
    at("/cloud-pickup/g1/run", RUN_STATE);
    await act(() => flush());
    expect((screen.getByLabelText("Host / Endpoint") as HTMLInputElement).value).toBe("db.local");
    expect((screen.getByLabelText("Port") as HTMLInputElement).value).toBe("5432");
    const run = screen.getByRole("button", { name: "Run preview" });
    expect(run.hasAttribute("disabled")).toBe(true);
    fillPassword();
    fireEvent.click(run);
    await act(() => flush(20));
    expect(bridge.callsOf("servers_start")[0]!.args).toEqual({
      tableName: "orders_api",
      apiType: "rest",
      generationId: "g1",
      dbConfig: {
        database_type: "postgres",
        host: "db.local",
        port: "5432",
        database: "",
        username: "app",
        password: "secret",
      },
    });
    expect(screen.getByText("http://localhost:8123")).toBeTruthy();
    bridge.reply("servers_stop", { stopped: true });
    fireEvent.click(screen.getByRole("button", { name: "Stop server" }));
    await act(() => flush(10));
    expect(bridge.callsOf("servers_stop")[0]!.args).toEqual({
      serverKey: "orders_api_rest",
    });
    expect(screen.queryByText("http://localhost:8123")).toBeNull();
    expect(screen.getByRole("button", { name: "Run preview" })).toBeTruthy();
  });

  it("drops a test answer that arrives after a newer attempt", async () => {
    const answers: ((v: unknown) => void)[] = [];
    bridge.on("db_validate", () => new Promise((r) => answers.push(r)));
    at("/cloud-pickup/g1/run", RUN_STATE);
    await act(() => flush());
    fillPassword();
    fireEvent.click(screen.getByRole("button", { name: "Validate Connection" }));
    await act(() => flush());
    // The engine changes while the test is under way: its answer is about the old engine.
    fireEvent.click(screen.getByRole("button", { name: "Change database type" }));
    fireEvent.click(document.querySelector("[data-engine=mysql]")!);
    await act(() => flush());
    answers[0]!({ latencyMs: 1, sslModeUsed: "disable" });
    await act(() => flush(10));
    expect(bridge.callsOf("db_connect")).toHaveLength(0);
    expect(screen.queryByText("Connection successful")).toBeNull();
    expect((screen.getByLabelText("Port") as HTMLInputElement).value).toBe("3306");
  });

  it("without router state reads the manifest, and says so when it names no bundle", async () => {
    bridge.reply("kessop_read_pickup_manifest", { tables: ["orders"] });
    at("/cloud-pickup/g9/run");
    expect(screen.getByText("Loading…")).toBeTruthy();
    await act(() => flush(10));
    expect(screen.getByText(/No bundle data found for/)).toBeTruthy();
    expect(screen.getByRole("link", { name: "Back to pickup" }).getAttribute("href")).toBe("/cloud-pickup/g9");
  });
});
