import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { stub_resize_observer } from "@/test/resize_observer";
import { installBridge, type FakeBridge } from "@/test/bridge";
import { normalise_tables } from "./data_source";
import { DataSourceStep, type DataSourceStepProps } from "./DataSourceStep";

let bridge: FakeBridge;
beforeEach(() => {
  stub_resize_observer();
  bridge = installBridge();
});

const many = (n: number) =>
  normalise_tables(Array.from({ length: n }, (_, i) => ({ name: i < 1 ? "needle" : `t${i}`, schema: "s" })));

function props(patch: Partial<DataSourceStepProps>): DataSourceStepProps {
  return {
    engine: "postgres",
    tableMode: "tables",
    selectedTables: [],
    customQuery: "",
    availableTables: many(3),
    tablesLoading: false,
    selectedSchemas: ["s"],
    selectedColumnsByTable: {},
    onTableModeChange: () => undefined,
    onToggleTable: () => undefined,
    onCustomQueryChange: () => undefined,
    onColumnsChange: () => undefined,
    onColumnsLoaded: () => undefined,
    ...patch,
  };
}

describe("DataSourceStep", () => {
  it.each([
    ["opensearch", "indices", "Select Indices"],
    ["elasticsearch", "indices", "Select Indices"],
    ["postgres", "tables", "Select Tables"],
  ])("%s calls its data %s", (engine, noun, tab) => {
    render(<DataSourceStep {...props({ engine, selectedTables: ["s.t1"] })} />);
    expect(screen.getByTestId("data-source-description").textContent).toBe(`3 ${noun} discovered in schema "s"`);
    expect(screen.getByPlaceholderText(`Search ${noun}…`)).toBeTruthy();
    expect(screen.getByRole("tab", { name: tab })).toBeTruthy();
    expect(screen.getByTestId("selected-count").textContent).toBe(`1 ${noun} selected`);
  });

  it("virtualises more than 500 shown tables until one is selected or a search narrows them", () => {
    const { rerender } = render(<DataSourceStep {...props({ availableTables: many(501) })} />);
    expect(screen.queryByTestId("virtual-table-list")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Search tables…"), { target: { value: "needle" } });
    expect(screen.queryByTestId("virtual-table-list")).toBeNull();
    rerender(<DataSourceStep {...props({ availableTables: many(501), selectedTables: ["s.t5"] })} />);
    fireEvent.change(screen.getByPlaceholderText("Search tables…"), { target: { value: "" } });
    expect(screen.queryByTestId("virtual-table-list")).toBeNull();
    expect(screen.getByTestId("table-grid")).toBeTruthy();
  });

  it("marks an estimated row count and says why a table's rows were not counted", async () => {
    bridge.reply("db_row_counts", {
      counts: [
        { schema: "s", name: "needle", rowCount: 2500000, estimated: true },
        { schema: "s", name: "t1", rowCount: null, unreadable: "permission denied for table t1" },
        { schema: "s", name: "t2", rowCount: 4 },
      ],
    });
    bridge.reply("db_column_counts", { counts: [] });
    render(<DataSourceStep {...props({})} />);
    const badge = (name: string) =>
      document.querySelector(`[data-table="s.${name}"] [data-testid=row-count]`) as HTMLElement;
    await waitFor(() => expect(badge("t2").textContent).toBe("4 rows"));
    expect(badge("needle").textContent).toBe(`~${(2500000).toLocaleString()} rows`);
    expect(badge("needle").title).toContain("Estimated");
    expect(badge("t1").textContent).toBe("—");
    expect(badge("t1").title).toBe("Rows not counted: permission denied for table t1");
    expect(badge("t2").title).toBe("");
  });

  it("keeps Run Preview off for a query of spaces", () => {
    render(<DataSourceStep {...props({ tableMode: "query", customQuery: "   " })} />);
    expect((screen.getByRole("button", { name: /Run Preview/ }) as HTMLButtonElement).disabled).toBe(true);
  });
});
