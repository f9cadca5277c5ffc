// The wizard's steps in order. A step is added by adding its folder under steps/ (its row in row.tsx), its row here and its id to StepId.
import { api_type_step } from "./steps/api_type/row";
import { connection_step } from "./steps/connection/row";
import { engine_step } from "./steps/engine/row";
import { field_mapping_step } from "./steps/field_mapping/row";
import { generate_step } from "./steps/generate/row";
import { preview_step } from "./steps/preview/row";
import { publish_step } from "./steps/publish/row";
import { security_step } from "./steps/security/row";
import { tables_step } from "./steps/tables/row";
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
