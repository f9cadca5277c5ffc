import { describe, expect, it } from "vitest";
import {
  api_base_name,
  bare_name,
  clamp_step,
  default_wizard_state,
  schema_of,
  type WizardState,
} from "@/lib/wizard/wizard_state";
import { can_advance, can_jump_to, publish_locked, type ConnectionView, type JumpView } from "./wizard_flow";

const state = (patch: Partial<WizardState>): WizardState => ({ ...default_wizard_state(), ...patch });
const idle: ConnectionView = { connectionStatus: "idle", validation: null };
const ok: ConnectionView = { connectionStatus: "success", validation: { sslModeUsed: "require" } };
const plain: ConnectionView = { connectionStatus: "success", validation: { sslModeUsed: "disable" } };
const ack = { acceptedAt: 1, host: "h", sslModeUsed: "disable", reason: "user_disabled" as const };

describe("clamp_step", () => {
  it.each([
    [3, 3],
    [-1, 0],
    [9, 8],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    ["5", 0],
    [undefined, 0],
    [null, 0],
  ])("%s gives %s", (input, want) => expect(clamp_step(input)).toBe(want));
});

describe("names", () => {
  it.each([
    ["sales.orders", "orders", "sales"],
    ["a.b.c", "b.c", "a"],
    ["orders", "orders", undefined],
  ])("%s", (q, bare, schema) => {
    expect(bare_name(q)).toBe(bare);
    expect(schema_of(q)).toBe(schema);
  });
  it.each([
    [["public.orders"], "api_x", "orders"],
    [["public.orders", "public.items"], "api_x", "api_x"],
    [[], "api_x", "api_x"],
  ])("api_base_name %j", (tables, bundle, want) => expect(api_base_name(tables, bundle)).toBe(want));
});

describe("can_advance", () => {
  it.each<[string, number, Partial<WizardState>, ConnectionView, boolean]>([
    ["no engine", 0, {}, idle, false],
    ["engine", 0, { selectedDb: "postgres" }, idle, true],
    ["not connected", 1, { selectedSchemas: ["public"] }, idle, false],
    ["no schema", 1, {}, ok, false],
    ["connected with schema", 1, { selectedSchemas: ["public"] }, ok, true],
    ["plaintext without ack", 1, { selectedSchemas: ["public"] }, plain, false],
    ["plaintext with ack", 1, { selectedSchemas: ["public"], insecureAck: ack }, plain, true],
    ["no table", 2, {}, ok, false],
    ["a table", 2, { selectedTables: ["public.orders"] }, ok, true],
    ["blank query", 2, { tableMode: "query", customQuery: "   ", selectedTables: ["public.a"] }, ok, false],
    ["query", 2, { tableMode: "query", customQuery: "select 1" }, ok, true],
    ["mapping", 3, {}, idle, true],
    ["no api type", 4, {}, idle, false],
    ["api type", 4, { selectedApiType: "rest" }, idle, true],
    ["policy", 5, {}, idle, true],
    ["generate", 6, {}, idle, true],
  ])("%s (step %i)", (_name, step, patch, conn, want) => expect(can_advance(step, state(patch), conn)).toBe(want));
});

describe("can_jump_to", () => {
  const base: JumpView = { currentStep: 2, furthestStep: 5, generated: false, publishLocked: false, canAdvanceCurrent: false };
  it.each<[string, number, Partial<JumpView>, boolean]>([
    ["below range", -1, {}, false],
    ["above range", 9, {}, false],
    ["fraction", 1.5, {}, false],
    ["earlier step", 0, {}, true],
    ["up to furthest", 5, {}, true],
    ["past furthest", 6, {}, false],
    ["next step when advancing", 6, { currentStep: 5, canAdvanceCurrent: true }, true],
    ["next step when blocked", 6, { currentStep: 5 }, false],
    ["two ahead", 7, { currentStep: 5, canAdvanceCurrent: true, generated: true }, false],
    ["preview without generation", 7, { currentStep: 6, furthestStep: 8, canAdvanceCurrent: true }, false],
    ["preview with generation", 7, { currentStep: 6, canAdvanceCurrent: true, generated: true }, true],
    ["locked on publish", 3, { currentStep: 8, furthestStep: 8, generated: true, publishLocked: true }, false],
    ["locked: current step too", 8, { currentStep: 8, furthestStep: 8, generated: true, publishLocked: true }, false],
    ["lock only binds on publish step", 3, { currentStep: 7, furthestStep: 8, generated: true, publishLocked: true }, true],
  ])("%s", (_name, k, patch, want) => expect(can_jump_to(k, { ...base, ...patch })).toBe(want));
});

describe("publish_locked", () => {
  it.each([
    ["idle", "idle", false],
    ["publishing", "idle", true],
    ["success", "idle", true],
    ["error", "idle", false],
    ["idle", "saving", true],
    ["idle", "saved", false],
  ])("%s / %s", (publishState, saveState, want) => expect(publish_locked({ publishState, saveState })).toBe(want));
});
