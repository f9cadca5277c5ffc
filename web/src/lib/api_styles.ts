// The API styles the generator writes. Their ids, labels and capabilities are config/api_styles.json,
// which the sidecar and the program's build read too; this file adds what only the page shows of
// each. Every screen that lists, labels or routes by style reads its row here. A new style is a row
// in the catalogue, its row below, its panels in widgets/docs_panels/style_panels.tsx and its
// documentation page in features/docs/routes.tsx (and, when it has one, a tester page).

/** How a style's documentation panel asks the user to send a test token. */
export type TokenForm = "token" | "headers_json" | "bearer" | "mcp_meta";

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

const presentation = {
  rest: {
    description: "Standard RESTful APIs with JSON payloads",
    wizard_rank: 0,
    badge_class: "border-blue-300 bg-blue-50 text-blue-700",
    doc_title: "Documentation & Try it out",
    tester_route: null,
    token: { text: "In the documentation below, press Authorize and paste the token.", form: "token" },
  },
  graphql: {
    description: "Flexible query language for your API",
    wizard_rank: 2,
    badge_class: "border-pink-300 bg-pink-50 text-pink-700",
    doc_title: "Schema & GraphiQL",
    tester_route: "/graphql-tester",
    token: { text: "In GraphiQL's Headers tab, paste this header:", form: "headers_json" },
  },
  soap: {
    description: "XML-based web services with WSDL contracts",
    wizard_rank: 1,
    badge_class: "border-orange-300 bg-orange-50 text-orange-700",
    doc_title: "WSDL & examples",
    tester_route: null,
    token: null,
  },
  grpc: {
    description: "High-performance RPC framework with Protocol Buffers",
    wizard_rank: 3,
    badge_class: "border-emerald-300 bg-emerald-50 text-emerald-700",
    doc_title: "Proto & tester",
    tester_route: "/grpc-tester",
    token: { text: "In the gRPC tester, add the header authorization with this value:", form: "bearer" },
  },
  mcp: {
    description:
      "Model Context Protocol server — exposes tables as typed tools for Claude Desktop / Cursor / any MCP client",
    wizard_rank: 4,
    badge_class: null,
    doc_title: "Documentation",
    tester_route: null,
    token: {
      text: "The MCP inspector below sends it with each tool call; other clients put it in the call's params:",
      form: "mcp_meta",
    },
  },
} as const satisfies Record<string, StylePresentation>;

export type ApiType = keyof typeof presentation;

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

function has_presentation(id: string): id is ApiType {
  return Object.prototype.hasOwnProperty.call(presentation, id);
}

// In the catalogue's order, which the history's filters keep; the wizard orders its cards by
// wizard_rank.
export const api_styles: readonly ApiStyle[] = __API_STYLES__.map((row) => {
  if (!has_presentation(row.id)) throw new Error(`config/api_styles.json: the page has no row for "${row.id}"`);
  return {
    ...presentation[row.id],
    id: row.id,
    label: row.label,
    server: row.server,
    wizard: row.wizard,
    field_mapping: row.fieldMapping,
    numeric_masks: row.numericMasks,
    tool_settings: row.toolSettings,
    history_filter: row.historyFilter,
    access_rules: row.accessRules,
  };
});

export const api_type_ids: readonly ApiType[] = api_styles.map((s) => s.id);

const defaults = __API_STYLES__.filter((row) => row.default);
if (defaults.length !== 1 || !has_presentation(defaults[0]!.id))
  throw new Error("config/api_styles.json: exactly one style must be the default");
/** What a record or a link that names no style gets. */
export const default_api_type: ApiType = defaults[0]!.id as ApiType;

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
