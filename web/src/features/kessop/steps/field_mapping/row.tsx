import type { WizardPage, WizardStep } from "../../wizard_flow";
import { mapping_request_part } from "./field_mapping";
import { FieldMappingStep } from "./FieldMappingStep";

function FieldMappingView({ page }: { page: WizardPage }) {
  const w = page.state;
  return (
    <FieldMappingStep
      selectedTables={w.selectedTables}
      availableTables={page.tables.available}
      selectedColumnsByTable={w.selectedColumnsByTable}
      tableMode={w.tableMode}
      fieldMappingByTable={w.fieldMappingByTable}
      setFieldMappingByTable={(fieldMappingByTable) => page.setGuarded({ fieldMappingByTable })}
    />
  );
}

export const field_mapping_step: WizardStep = {
  id: "field_mapping",
  label: "Field Mapping",
  component: FieldMappingView,
  request_part: mapping_request_part,
};
