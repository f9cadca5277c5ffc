// The API styles the generator writes. Their ids, labels, capabilities and what the page shows of
// each are config/api_styles.json, which the sidecar and the program's build read too; every
// screen that lists, labels or routes by style reads its row here. A new style is a row in the
// catalogue, its panels in widgets/docs_panels/style_panels.tsx and its documentation page in
// features/docs/routes.tsx (and, when it has one, a tester page).

/** How a style's documentation panel asks the user to send a test token. */
export type TokenForm = "token" | "headers_json" | "bearer" | "mcp_meta";
const TOKEN_FORMS: readonly string[] = ["token", "headers_json", "bearer", "mcp_meta"] satisfies TokenForm[];

// The history's type badges by the catalogue's colour name, written out whole for Tailwind to see.
const BADGES: Record<string, string> = {
  blue: "border-blue-300 bg-blue-50 text-blue-700",
  pink: "border-pink-300 bg-pink-50 text-pink-700",
  orange: "border-orange-300 bg-orange-50 text-orange-700",
  emerald: "border-emerald-300 bg-emerald-50 text-emerald-700",
};

/** What the page shows of a style beside the catalogue's facts. */
export interface StylePresentation {
  /** The wizard card's line under the name. */
  description: string;
  /** Position of the card in the wizard's API type step. */
  wizard_rank: number;
  /** Colours of the history's type badge; null leaves the neutral badge. */
  badge_class: string | null;
  /** Title of the preview panel's documentation section. */
  doc_title: string;
  /** The page that tests a running server of this style, if any. */
  tester_route: string | null;
  /** Where the documentation panel tells the user to put the test token; null: the HTTP header. */
  token: { text: string; form: TokenForm } | null;
}

/** A style's id as the catalogue lists it (lower case). */
export type ApiType = string;

export interface ApiStyle extends StylePresentation {
  id: ApiType;
  /** The style's own name ("REST", "gRPC"). */
  label: string;
  /** A generated bundle of this style runs a preview server of its own. */
  server: boolean;
  /** Offered by the wizard's API type step (a state that already holds it keeps it). */
  wizard: boolean;
  /** The bundle serves the field mapping: endpoint names, filters, sorts, renames, type overrides. */
  field_mapping: boolean;
  /** A masked numeric column can be served (the mask is text). */
  numeric_masks: boolean;
  /** Per-table mutation policies, omitted columns, a database role, audit and rollback. */
  tool_settings: boolean;
  /** Offered as a Type filter of the history. */
  history_filter: boolean;
  /** The generated server enforces access rules and masks. */
  access_rules: boolean;
}

function presentation(row: (typeof __API_STYLES__)[number]): StylePresentation {
  const fault = (what: string) => new Error(`config/api_styles.json: "${row.id}" ${what}`);
  if (row.badge !== null && !(row.badge in BADGES))
    throw fault(`has the badge colour "${row.badge}", which the page lacks`);
  if (row.token !== null && !TOKEN_FORMS.includes(row.token.form))
    throw fault(`has the token form "${row.token.form}", which the page cannot show`);
  return {
    description: row.description,
    wizard_rank: row.wizardRank,
    badge_class: row.badge === null ? null : (BADGES[row.badge] ?? null),
    doc_title: row.docTitle,
    tester_route: row.testerRoute,
    token: row.token === null ? null : { text: row.token.text, form: row.token.form as TokenForm },
  };
}

// In the catalogue's order, which the history's filters keep; the wizard orders its cards by
// wizard_rank.
export const api_styles: readonly ApiStyle[] = __API_STYLES__.map((row) => ({
  ...presentation(row),
  id: row.id,
  label: row.label,
  server: row.server,
  wizard: row.wizard,
  field_mapping: row.fieldMapping,
  numeric_masks: row.numericMasks,
  tool_settings: row.toolSettings,
  history_filter: row.historyFilter,
  access_rules: row.accessRules,
}));

export const api_type_ids: readonly ApiType[] = api_styles.map((s) => s.id);

const defaults = __API_STYLES__.filter((row) => row.default);
if (defaults.length !== 1) throw new Error("config/api_styles.json: exactly one style must be the default");
/** What a record or a link that names no style gets. */
export const default_api_type: ApiType = defaults[0]!.id;

/** The row of `id` exactly as records hold it (lower case); undefined for any other text. */
export function api_style(id: string | null | undefined): ApiStyle | undefined {
  return api_styles.find((s) => s.id === id);
}

/** The row of a style however a record cases its id ("REST"); undefined for any other text. */
export function api_style_any_case(id: string | null | undefined): ApiStyle | undefined {
  return api_style(id?.toLowerCase());
}

export function is_api_type(id: unknown): id is ApiType {
  return typeof id === "string" && api_type_ids.includes(id as ApiType);
}

/** A style's name; a text outside the table shows as itself in capitals. */
export function api_type_label(apiType: string): string {
  return api_style(apiType)?.label ?? apiType.toUpperCase();
}
