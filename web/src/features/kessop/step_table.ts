// The wizard's steps in order. A step is added by adding its folder under steps/, its row here and its id to StepId.
import { api_type_step } from "./steps/api_type/api_type_step";
import { connection_step } from "./steps/connection/connection_step";
import { engine_step } from "./steps/engine/engine_step";
import { field_mapping_step } from "./steps/field_mapping/field_mapping_step";
import { generate_step } from "./steps/generate/generate_step";
import { preview_step } from "./steps/preview/preview_step";
import { publish_step } from "./steps/publish/publish_step";
import { security_step } from "./steps/security/security_step";
import { tables_step } from "./steps/tables/tables_step";
import type { StepId, WizardStep } from "./wizard_flow";

export const step_table: readonly WizardStep[] = [
  engine_step,
  connection_step,
  tables_step,
  field_mapping_step,
  api_type_step,
  security_step,
  generate_step,
  preview_step,
  publish_step,
];

export const last_step = step_table.length - 1;

export function step_index(id: StepId): number {
  return step_table.findIndex((row) => row.id === id);
}

export interface JumpView {
  currentStep: number;
  furthestStep: number;
  generated: boolean;
  publishLocked: boolean;
  canAdvanceCurrent: boolean;
}

/** Whether the step bar may go to step `k`. */
export function can_jump_to(k: number, v: JumpView, table: readonly WizardStep[] = step_table): boolean {
  if (!Number.isInteger(k) || k < 0 || k >= table.length) return false;
  if (table[v.currentStep]?.held_by_publish_lock && v.publishLocked) return false;
  if (table[k]!.needs_generation && !v.generated) return false;
  if (k <= v.furthestStep) return true;
  return k === v.currentStep + 1 && v.canAdvanceCurrent;
}
