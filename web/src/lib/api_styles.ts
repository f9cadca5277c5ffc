// The API styles the generator writes, in one table: every screen that lists, labels or routes by
// style reads its row here. A new style is a row, its panels in widgets/docs_panels/style_panels.tsx
// (and, when it has one, a tester page).

/** How a style's documentation panel asks the user to send a test token. */
export type TokenForm = "token" | "headers_json" | "bearer" | "mcp_meta";

export interface ApiStyle {
  id: string;
  /** The style's own name ("REST", "gRPC"). */
  label: string;
  /** The wizard card's line under the name. */
  description: string;
  /** Position of the card in the wizard's API type step. */
  wizard_rank: number;
  /** Offered as a Type filter of the history. */
  history_filter: boolean;
  /** Colours of the history's type badge; null leaves the neutral badge. */
  badge_class: string | null;
  /** Title of the preview panel's documentation section. */
  doc_title: string;
  /** The page that tests a running server of this style, if any. */
  tester_route: string | null;
  /** Where the documentation panel tells the user to put the test token; null: the HTTP header. */
  token: { text: string; form: TokenForm } | null;
  /** The generated server enforces access rules and masks. */
  access_rules: boolean;
}

// In the order the generator's records name them; the wizard orders its cards by wizard_rank.
export const api_styles = [
  {
    id: "rest",
    label: "REST",
    description: "Standard RESTful APIs with JSON payloads",
    wizard_rank: 0,
    history_filter: true,
    badge_class: "border-blue-300 bg-blue-50 text-blue-700",
    doc_title: "Documentation & Try it out",
    tester_route: null,
    token: { text: "In the documentation below, press Authorize and paste the token.", form: "token" },
    access_rules: true,
  },
  {
    id: "graphql",
    label: "GraphQL",
    description: "Flexible query language for your API",
    wizard_rank: 2,
    history_filter: true,
    badge_class: "border-pink-300 bg-pink-50 text-pink-700",
    doc_title: "Schema & GraphiQL",
    tester_route: "/graphql-tester",
    token: { text: "In GraphiQL's Headers tab, paste this header:", form: "headers_json" },
    access_rules: true,
  },
  {
    id: "soap",
    label: "SOAP",
    description: "XML-based web services with WSDL contracts",
    wizard_rank: 1,
    history_filter: true,
    badge_class: "border-orange-300 bg-orange-50 text-orange-700",
    doc_title: "WSDL & examples",
    tester_route: null,
    token: null,
    access_rules: true,
  },
  {
    id: "grpc",
    label: "gRPC",
    description: "High-performance RPC framework with Protocol Buffers",
    wizard_rank: 3,
    history_filter: true,
    badge_class: "border-emerald-300 bg-emerald-50 text-emerald-700",
    doc_title: "Proto & tester",
    tester_route: "/grpc-tester",
    token: { text: "In the gRPC tester, add the header authorization with this value:", form: "bearer" },
    access_rules: true,
  },
  {
    id: "mcp",
    label: "MCP",
    description:
      "Model Context Protocol server — exposes tables as typed tools for Claude Desktop / Cursor / any MCP client",
    wizard_rank: 4,
    history_filter: false,
    badge_class: null,
    doc_title: "Documentation",
    tester_route: null,
    token: {
      text: "The MCP inspector below sends it with each tool call; other clients put it in the call's params:",
      form: "mcp_meta",
    },
    access_rules: true,
  },
] as const satisfies readonly ApiStyle[];

export type ApiType = (typeof api_styles)[number]["id"];

export const api_type_ids: readonly ApiType[] = api_styles.map((s) => s.id);

/** The row of `id` exactly as records hold it (lower case); undefined for any other text. */
export function api_style(id: string | null | undefined): ApiStyle | undefined {
  return api_styles.find((s) => s.id === id);
}

export function is_api_type(id: unknown): id is ApiType {
  return typeof id === "string" && api_type_ids.includes(id as ApiType);
}

/** A style's name; a text outside the table shows as itself in capitals. */
export function api_type_label(apiType: string): string {
  return api_style(apiType)?.label ?? apiType.toUpperCase();
}
