import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { reset_servers_store } from "@/lib/servers/servers_store";
import { flush, installBridge, type FakeBridge } from "@/test/bridge";
import { SNAPSHOT_KEY } from "./draft_helpers";
import { DraftNameEditor } from "./DraftNameEditor";
import { DraftsPage } from "./DraftsPage";
import { IndexRedirect } from "./IndexRedirect";
import { RESUME_MODE_KEY } from "./launch_preference";
import { TrashPage } from "./TrashPage";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installBridge();
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(() => reset_servers_store());

function Where() {
  const l = useLocation();
  return <output data-testid="where">{l.pathname + l.search}</output>;
}

// IndexRedirect reads the window's own address, as it does in the program.
function at_index(search = "", path = "/") {
  window.history.replaceState(null, "", path + search);
  render(
    <MemoryRouter initialEntries={[path + search]}>
      <Routes>
        <Route path="/" element={<IndexRedirect />} />
        <Route path="/index.html" element={<IndexRedirect />} />
        <Route path="*" element={null} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );
}

const live = (id: string, updated: number) => ({ draft_id: id, revision: 1, updated_at: updated });

describe("IndexRedirect", () => {
  it.each<[string, () => void, string]>([
    ["no drafts: the wizard", () => bridge.reply("drafts_list", { drafts: [] }), "/kessop"],
    ["drafts: the list", () => bridge.reply("drafts_list", { drafts: [live("a", 1)] }), "/drafts"],
    [
      "resume: the newest draft",
      () => {
        localStorage.setItem(RESUME_MODE_KEY, "ide");
        bridge.reply("drafts_list", { drafts: [live("a", 1), live("b/2", 5)] });
      },
      "/kessop?draftId=b%2F2",
    ],
    ["a failed list: the wizard", () => bridge.reject("drafts_list", '{"code":"sidecar.no_writer"}'), "/kessop"],
  ])("%s", async (_, arrange, target) => {
    arrange();
    at_index("?bundle=x&from_pickup=1");
    await act(() => flush(10));
    expect(screen.getByTestId("where").textContent).toBe(target);
  });

  it.each([["/"], ["/index.html"]])("from %s with drafts: the list", async (path) => {
    bridge.reply("drafts_list", { drafts: [live("a", 1)] });
    at_index("", path);
    await act(() => flush(10));
    expect(screen.getByTestId("where").textContent).toBe("/drafts");
  });

  it("from the page's file with a wizard snapshot: the wizard, which reads it", async () => {
    sessionStorage.setItem(SNAPSHOT_KEY, "{}");
    at_index("?x=1", "/index.html");
    await act(() => flush(10));
    expect(screen.getByTestId("where").textContent).toBe("/kessop?x=1");
    expect(bridge.callsOf("drafts_list")).toHaveLength(0);
  });

  it("stays put while a wizard snapshot exists in this session", async () => {
    sessionStorage.setItem(SNAPSHOT_KEY, "{}");
    bridge.reply("drafts_list", { drafts: [] });
    at_index();
    await act(() => flush(10));
    expect(screen.getByTestId("where").textContent).toBe("/");
    expect(bridge.callsOf("drafts_list")).toHaveLength(0);
  });
});

describe("draft name editor", () => {
  function editor(name: string) {
    const renamed: string[] = [];
    let editing = true;
    const view = () => (
      <DraftNameEditor
        name={name}
        editing={editing}
        onEditingChange={(e) => {
          editing = e;
          utils.rerender(view());
        }}
        onRename={(n) => renamed.push(n)}
      />
    );
    const utils = render(view());
    return { renamed, input: () => screen.getByLabelText("Draft name") as HTMLInputElement };
  }

  it.each([
    ["a new name is saved", "Orders API", ["Orders API"]],
    ["the same name is not", "Sales", []],
    ["an empty name is not", "", []],
  ])("%s", (_, typed, saved) => {
    const { renamed, input } = editor("Sales");
    fireEvent.change(input(), { target: { value: typed } });
    fireEvent.keyDown(input(), { key: "Enter" });
    expect(renamed).toEqual(saved);
    expect(screen.queryByLabelText("Draft name")).toBeNull();
  });

  it("Escape keeps the old name", () => {
    const { renamed, input } = editor("Sales");
    fireEvent.change(input(), { target: { value: "Other" } });
    fireEvent.keyDown(input(), { key: "Escape" });
    expect(renamed).toEqual([]);
    expect(screen.getByTitle("Click to rename").textContent).toBe("Sales");
  });
});

describe("DraftsPage", () => {
  it.each([
    ["drafts", () => <DraftsPage />, "No drafts yet"],
    ["trash", () => <TrashPage />, "Trash is empty."],
  ])("the %s page claims no emptiness before the list arrives", async (_, page, empty) => {
    let answer: (v: unknown) => void = () => undefined;
    bridge.on("drafts_list", () => new Promise((r) => (answer = r)));
    render(<MemoryRouter>{page()}</MemoryRouter>);
    await act(() => flush());
    expect(screen.getByText("Loading drafts…")).toBeTruthy();
    expect(screen.queryByText(new RegExp(empty))).toBeNull();
    await act(async () => {
      answer({ drafts: [] });
      await flush(10);
    });
    expect(screen.getByText(new RegExp(empty))).toBeTruthy();
  });

  it("tells an empty list from an empty filter and counts the trash", async () => {
    let drafts: unknown[] = [];
    bridge.on("drafts_list", () => ({ drafts }));
    render(
      <MemoryRouter>
        <DraftsPage />
      </MemoryRouter>,
    );
    await act(() => flush(10));
    expect(screen.getByText("No drafts yet — click 'New draft' to begin.")).toBeTruthy();
    drafts = [
      { ...live("a", 1), name: "Sales", state: { selectedDb: "postgres" } },
      { ...live("b", 1), deleted_at: 2 },
    ];
    await act(async () => {
      window.dispatchEvent(new CustomEvent("drafts:changed"));
      await flush(10);
    });
    expect(screen.getByText(/1 draft in trash/)).toBeTruthy();
    expect(screen.getByRole("option", { name: "All databases (1)" })).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Search drafts by name, database, or table"), {
      target: { value: "mysql" },
    });
    expect(screen.getByText("No drafts match your filter.")).toBeTruthy();
  });
});
