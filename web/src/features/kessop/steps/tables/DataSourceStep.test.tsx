import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { stub_resize_observer } from "@/test/resize_observer";
import { installBridge } from "@/test/bridge";
import { normalise_tables } from "./data_source";
import { DataSourceStep, type DataSourceStepProps } from "./DataSourceStep";

beforeEach(() => {
  stub_resize_observer();
  installBridge();
});

const many = (n: number) => normalise_tables(Array.from({ length: n }, (_, i) => ({ name: i < 1 ? "needle" : `t${i}`, schema: "s" })));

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

  it("keeps Run Preview off for a query of spaces", () => {
    render(<DataSourceStep {...props({ tableMode: "query", customQuery: "   " })} />);
    expect((screen.getByRole("button", { name: /Run Preview/ }) as HTMLButtonElement).disabled).toBe(true);
  });
});
