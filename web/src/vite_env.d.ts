/// <reference types="vite/client" />

declare const __APP_VERSION__: string;
declare const __BUILD_INFO__: { commit: string; environment: string; builtAt: string };
// config/engines.json
declare const __ENGINE_CATALOGUE__: {
  id: string;
  name: string;
  defaultPort: string;
  selectable: boolean;
  badge?: "REST only" | "Coming soon";
  driver?: string;
  aliases: string[];
  oldDraftNames?: string[];
  logoColour: number[];
  dataNoun: "tables" | "indices";
  note?: { lead: string; bold: string; rest: string; code: string };
  fields: { field: string; label: string; placeholder: string; secret?: boolean; hint?: string; optional?: boolean }[];
  sslSwitch: boolean;
  params: string[];
  sslmode: boolean;
  draftFields: string[];
  credentials: string[];
  systemSchemas: string[];
  systemSchemaPrefixes: string[];
  historyFilter?: number;
}[];
// config/api_styles.json
declare const __API_STYLES__: {
  id: string;
  label: string;
  description: string;
  wizardRank: number;
  badge: string | null;
  docTitle: string;
  testerRoute: string | null;
  token: { text: string; form: string } | null;
  default: boolean;
  server: boolean;
  health: string | null;
  targets: string[];
  wizard: boolean;
  fieldMapping: boolean;
  numericMasks: boolean;
  toolSettings: boolean;
  historyFilter: boolean;
  accessRules: boolean;
  conformance: boolean;
}[];

interface ImportMetaEnv {
  readonly VITE_VELLOC_URL?: string;
}
