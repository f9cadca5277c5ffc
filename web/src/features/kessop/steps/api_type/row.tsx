import type { WizardPage, WizardStep } from "../../wizard_flow";
import { ApiTypeStep } from "./ApiTypeStep";

function ApiTypeView({ page }: { page: WizardPage }) {
  return (
    <ApiTypeStep
      apiType={page.state.selectedApiType}
      language={page.state.selectedLanguage}
      onApiTypeChange={(selectedApiType) => page.setGuarded({ selectedApiType })}
      onLanguageChange={(selectedLanguage) => page.setGuarded({ selectedLanguage })}
    />
  );
}

export const api_type_step: WizardStep = {
  id: "api_type",
  label: "API Type",
  component: ApiTypeView,
  blocked_by: (s) => (s.selectedApiType !== null ? null : "Choose an API type to continue."),
  request_part: (s) => ({ request: { api_type: s.selectedApiType ?? "" } }),
};
