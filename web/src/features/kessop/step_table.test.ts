import { describe, expect, it } from "vitest";
import { LAST_STEP, default_wizard_state, wizard_steps, type WizardState } from "@/lib/wizard/wizard_state";
import { can_jump_to, last_step, step_index, step_table, type JumpView } from "./step_table";
import { can_advance, type ConnectionView, type StepId } from "./wizard_flow";

const state = (patch: Partial<WizardState>): WizardState => ({
  ...default_wizard_state(),
  ...patch,
});
const idle: ConnectionView = { connectionStatus: "idle", validation: null };
const ok: ConnectionView = {
  connectionStatus: "success",
  validation: { sslModeUsed: "require" },
};
const plain: ConnectionView = {
  connectionStatus: "success",
  validation: { sslModeUsed: "disable" },
};
const ack = {
  acceptedAt: 1,
  host: "h",
  sslModeUsed: "disable",
  reason: "user_disabled" as const,
};
const row = (id: StepId) => step_table[step_index(id)]!;
const at = step_index;

describe("step table", () => {
  it("names the steps as drafts store them, one row per step", () => {
    // Drafts keep the step's index, so the rows' order is the saved state's order.
    expect(step_table.map((r) => r.label)).toEqual([...wizard_steps]);
    expect(last_step).toBe(LAST_STEP);
    expect(new Set(step_table.map((r) => r.id)).size).toBe(step_table.length);
  });
});

describe("can_advance", () => {
  it.each<[string, StepId, Partial<WizardState>, ConnectionView, boolean]>([
    ["no engine", "engine", {}, idle, false],
    ["engine", "engine", { selectedDb: "postgres" }, idle, true],
    ["not connected", "connection", { selectedSchemas: ["public"] }, idle, false],
    ["no schema", "connection", {}, ok, false],
    ["connected with schema", "connection", { selectedSchemas: ["public"] }, ok, true],
    ["plaintext without ack", "connection", { selectedSchemas: ["public"] }, plain, false],
    ["plaintext with ack", "connection", { selectedSchemas: ["public"], insecureAck: ack }, plain, true],
    ["no table", "tables", {}, ok, false],
    ["a table", "tables", { selectedTables: ["public.orders"] }, ok, true],
    ["a table with all columns", "tables", { selectedTables: ["public.orders"], selectedColumnsByTable: {} }, ok, true],
    [
      "a table with some columns",
      "tables",
      {
        selectedTables: ["public.orders"],
        selectedColumnsByTable: { "public.orders": ["id"] },
      },
      ok,
      true,
    ],
    [
      "a table with no column",
      "tables",
      {
        selectedTables: ["public.a", "public.b"],
        selectedColumnsByTable: { "public.b": [] },
      },
      ok,
      false,
    ],
    [
      "query ignores column choices",
      "tables",
      {
        tableMode: "query",
        customQuery: "select 1",
        selectedTables: ["public.b"],
        selectedColumnsByTable: { "public.b": [] },
      },
      ok,
      true,
    ],
    ["blank query", "tables", { tableMode: "query", customQuery: "   ", selectedTables: ["public.a"] }, ok, false],
    ["query", "tables", { tableMode: "query", customQuery: "select 1" }, ok, true],
    ["two tables of one name", "tables", { selectedTables: ["sales.customer", "crm.customer"] }, ok, false],
    ["generate two tables of one name", "generate", { selectedTables: ["sales.customer", "crm.customer"] }, ok, false],
    [
      "generate a query beside two tables of one name",
      "generate",
      { tableMode: "query", selectedTables: ["sales.customer", "crm.customer"] },
      ok,
      true,
    ],
    ["mapping", "field_mapping", {}, idle, true],
    ["no api type", "api_type", {}, idle, false],
    ["api type", "api_type", { selectedApiType: "rest" }, idle, true],
    ["policy", "security", {}, idle, true],
    ["generate", "generate", {}, idle, true],
    ["preview", "preview", {}, idle, true],
    ["publish", "publish", {}, idle, true],
  ])("%s (%s)", (_name, id, patch, conn, want) => {
    expect(can_advance(row(id), state(patch), conn)).toBe(want);
    // A step that holds Next says why, for the bar beside it.
    if (!want) expect(row(id).blocked_by?.(state(patch), conn)).toMatch(/\w/);
  });
});

describe("can_jump_to", () => {
  const base: JumpView = {
    currentStep: at("tables"),
    furthestStep: at("security"),
    generated: false,
    publishLocked: false,
    canAdvanceCurrent: false,
  };
  it.each<[string, number, Partial<JumpView>, boolean]>([
    ["below range", -1, {}, false],
    ["above range", step_table.length, {}, false],
    ["fraction", 1.5, {}, false],
    ["earlier step", at("engine"), {}, true],
    ["up to furthest", at("security"), {}, true],
    ["past furthest", at("generate"), {}, false],
    ["next step when advancing", at("generate"), { currentStep: at("security"), canAdvanceCurrent: true }, true],
    ["next step when blocked", at("generate"), { currentStep: at("security") }, false],
    ["two ahead", at("preview"), { currentStep: at("security"), canAdvanceCurrent: true, generated: true }, false],
    [
      "preview without generation",
      at("preview"),
      {
        currentStep: at("generate"),
        furthestStep: last_step,
        canAdvanceCurrent: true,
      },
      false,
    ],
    [
      "publish without generation",
      at("publish"),
      {
        currentStep: at("preview"),
        furthestStep: last_step,
        canAdvanceCurrent: true,
      },
      false,
    ],
    [
      "preview with generation",
      at("preview"),
      { currentStep: at("generate"), canAdvanceCurrent: true, generated: true },
      true,
    ],
    [
      "locked on publish",
      at("field_mapping"),
      {
        currentStep: at("publish"),
        furthestStep: last_step,
        generated: true,
        publishLocked: true,
      },
      false,
    ],
    [
      "locked: current step too",
      at("publish"),
      {
        currentStep: at("publish"),
        furthestStep: last_step,
        generated: true,
        publishLocked: true,
      },
      false,
    ],
    [
      "lock only binds on publish step",
      at("field_mapping"),
      {
        currentStep: at("preview"),
        furthestStep: last_step,
        generated: true,
        publishLocked: true,
      },
      true,
    ],
  ])("%s", (_name, k, patch, want) => expect(can_jump_to(k, { ...base, ...patch })).toBe(want));
});
