import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { default_db_config, type ValidationRecord } from "@/lib/wizard/wizard_state";
import { stub_resize_observer } from "@/test/resize_observer";
import { ConnectionForm, type ConnectionFormProps } from "./ConnectionForm";

beforeEach(() => stub_resize_observer());

function props(patch: Partial<ConnectionFormProps>): ConnectionFormProps {
  return {
    engine: "postgres",
    dbConfig: default_db_config(),
    connectionStatus: "idle",
    validation: null,
    availableSchemas: [],
    schemasLoading: false,
    selectedSchemas: [],
    insecureAck: null,
    onConfigChange: () => undefined,
    onValidate: () => undefined,
    onSchemasChange: () => undefined,
    onAcknowledge: () => undefined,
    ...patch,
  };
}

const labels = () => [...document.querySelectorAll("label[for^=db-]")].map((l) => l.textContent?.trim());

describe("ConnectionForm", () => {
  it.each([
    ["dynamodb", ["AWS Region", "Table Name / Prefix", "Access Key ID", "Secret Access Key"]],
    ["bigquery", ["Project ID", "Dataset", "Service Account Key (JSON)"]],
    ["snowflake", ["Account Identifier", "Warehouse", "Database", "Username", "Password", "Role (optional)"]],
    ["opensearch", ["Host / Endpoint", "Port", "Index / Alias", "Username", "Password", "Use SSL (recommended)"]],
    ["postgres", ["Host / Endpoint", "Port", "Database Name", "Username", "Password", "Use SSL (recommended)"]],
  ])("%s shows its fields", (engine, want) => {
    render(<ConnectionForm {...props({ engine })} />);
    expect(labels()).toEqual(want);
  });

  it("hands back a copy with one field replaced", () => {
    const onConfigChange = vi.fn();
    render(<ConnectionForm {...props({ onConfigChange })} />);
    fireEvent.change(document.querySelector("#db-host")!, { target: { value: "db" } });
    expect(onConfigChange).toHaveBeenCalledWith({ ...default_db_config(), host: "db" });
  });

  it("asks once per validation for the unencrypted connection; Review asks again", () => {
    const validation: ValidationRecord = { sslModeUsed: "disable", latencyMs: 2, method: "tcp" };
    const onAcknowledge = vi.fn();
    const p = props({
      connectionStatus: "success",
      validation,
      onAcknowledge,
      dbConfig: { ...default_db_config(), host: "db" },
    });
    const { rerender } = render(<ConnectionForm {...p} />);
    expect(
      screen.getByText("SSL was attempted but the server rejected it, so the connection fell back to plaintext."),
    ).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByText("I understand, continue")).toBeNull();
    fireEvent.click(screen.getByText("Review"));
    fireEvent.click(screen.getByText("I understand, continue"));
    expect(onAcknowledge).toHaveBeenCalledWith(
      expect.objectContaining({ host: "db", reason: "server_rejected", sslModeUsed: "disable" }),
    );
    rerender(<ConnectionForm {...p} validation={{ ...validation }} />);
    expect(screen.getByText("I understand, continue")).toBeTruthy();
  });

  it("lists schemas with system badges and the empty-selection hint", () => {
    render(
      <ConnectionForm
        {...props({
          connectionStatus: "success",
          availableSchemas: ["pg_catalog", "sys_audit", "app"],
          selectedSchemas: [],
        })}
      />,
    );
    expect(screen.getByText("3 discovered, 0 selected")).toBeTruthy();
    expect(screen.getAllByText("system")).toHaveLength(1);
    expect(screen.getByText("Pick at least one schema to continue.")).toBeTruthy();
  });
});
