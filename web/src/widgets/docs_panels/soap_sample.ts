// The sample envelope of a SOAP bundle's documentation, built from its WSDL so that it names one of
// the bundle's own operations and can be sent as it stands.
const SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/";
const WSDL_NS = "http://schemas.xmlsoap.org/wsdl/";
const XSD_NS = "http://www.w3.org/2001/XMLSchema";

const escape_xml = (text: string) =>
  text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const local = (qname: string | null) => (qname ?? "").split(":").pop() ?? "";

function sample_value(type: string | null, name: string): string {
  if (name === "limit") return "10";
  if (name === "offset") return "0";
  return /^(short|int|long|Decimal|double)$/.test(local(type)) ? "1" : "value";
}

interface Request {
  element: string;
  children: { name: string; value: string; optional: boolean }[];
}

function requests(doc: Document): Request[] {
  const schemaElements = new Map<string, Element>();
  for (const el of Array.from(doc.getElementsByTagNameNS(XSD_NS, "element")))
    if (el.parentElement?.localName === "schema") schemaElements.set(el.getAttribute("name") ?? "", el);
  const messages = new Map<string, string>();
  for (const m of Array.from(doc.getElementsByTagNameNS(WSDL_NS, "message"))) {
    const part = m.getElementsByTagNameNS(WSDL_NS, "part")[0];
    messages.set(m.getAttribute("name") ?? "", local(part?.getAttribute("element") ?? null));
  }
  const out: Request[] = [];
  for (const portType of Array.from(doc.getElementsByTagNameNS(WSDL_NS, "portType")))
    for (const op of Array.from(portType.getElementsByTagNameNS(WSDL_NS, "operation"))) {
      const input = op.getElementsByTagNameNS(WSDL_NS, "input")[0];
      const element = messages.get(local(input?.getAttribute("message") ?? null));
      if (!element) continue;
      const declared = schemaElements.get(element);
      const children = declared
        ? Array.from(declared.getElementsByTagNameNS(XSD_NS, "element")).map((c) => ({
            name: c.getAttribute("name") ?? "",
            value: sample_value(c.getAttribute("type"), c.getAttribute("name") ?? ""),
            optional: c.getAttribute("minOccurs") === "0",
          }))
        : [];
      out.push({ element, children });
    }
  return out;
}

/** What the sample needs of the bundle's api_config.json: its endpoints and access rules. */
export interface SoapBundleConfig {
  endpoints?: { table?: unknown; served?: { model?: unknown } }[];
  abac_policy?: {
    attribute_schema?: { name?: unknown; claim?: unknown }[];
    rules?: {
      effect?: unknown;
      action?: unknown;
      resource?: { table?: unknown };
      conditions?: { attr?: unknown; op?: unknown; value?: unknown }[];
    }[];
  } | null;
}

type Rule = NonNullable<NonNullable<SoapBundleConfig["abac_policy"]>["rules"]>[number];

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

/** An allow rule that lets `action` reach `table`, as the servers read the rules: the one that asks
 * the fewest claims of the caller. */
function allowing_rule(config: SoapBundleConfig, table: string, action: string): Rule | undefined {
  const allowing = (config.abac_policy?.rules ?? []).filter((r) => {
    if (!r || typeof r !== "object" || (r.effect ?? "allow") !== "allow") return false;
    if (!strings(r.action).includes(action)) return false;
    const tables = strings(r.resource?.table);
    return tables.length === 0 || tables.includes(table);
  });
  const asked = (r: Rule) => (Array.isArray(r.conditions) ? r.conditions.length : 0);
  return allowing.reduce<Rule | undefined>(
    (best, r) => (best === undefined || asked(r) < asked(best) ? r : best),
    undefined,
  );
}

/** The claims a rule's conditions ask of the token, in the words of the token card's fields. */
function claims_needed(config: SoapBundleConfig, rule: Rule): string[] {
  const claimOf = new Map<string, string>();
  for (const m of config.abac_policy?.attribute_schema ?? [])
    if (typeof m?.name === "string" && typeof m.claim === "string") claimOf.set(m.name.trim(), m.claim);
  const out: string[] = [];
  for (const c of rule.conditions ?? []) {
    const attr = typeof c?.attr === "string" ? c.attr.trim() : "";
    if (!attr || attr.startsWith("action")) continue;
    const claim = attr === "subject.role" ? "role" : (claimOf.get(attr.replace(/^subject\.attrs\./, "")) ?? attr);
    const value = Array.isArray(c.value) ? c.value.join(", ") : String(c.value ?? "");
    const op = c.op === "==" ? "=" : c.op === "in" ? "one of" : String(c.op ?? "");
    out.push(`${claim} ${op} ${value}`);
  }
  return out;
}

interface Choice {
  request?: Request;
  /** Which token the request needs; null when the bundle has no access rules. */
  token: string | null;
}

function choose(ops: Request[], config: SoapBundleConfig | null | undefined): Choice {
  const keyless = (o: Request) => o.children.every((c) => c.optional);
  const fallback = ops.find(keyless) ?? ops[0];
  if (!config || !config.abac_policy || typeof config.abac_policy !== "object")
    return { request: fallback, token: null };
  // Lists need the rules' "search", single rows "read"; the first operation some rule allows wins.
  const candidates: { request: Request; rule: Rule }[] = [];
  for (const kind of [
    { prefix: "List", action: "search" },
    { prefix: "Get", action: "read" },
  ])
    for (const e of config.endpoints ?? []) {
      const model = e?.served?.model;
      if (typeof model !== "string" || typeof e.table !== "string") continue;
      const request = ops.find((o) => o.element === `${kind.prefix}${model}Request`);
      const rule = request ? allowing_rule(config, e.table, kind.action) : undefined;
      if (request && rule) candidates.push({ request, rule });
    }
  const found = candidates.find((c) => keyless(c.request)) ?? candidates[0];
  if (!found)
    return { request: fallback, token: "No access rule allows any of these operations: every call is refused." };
  const claims = claims_needed(config, found.rule);
  return {
    request: found.request,
    token:
      "Send it with a test token in the header Authorization: Bearer <token>" +
      (claims.length ? `, made with ${claims.join(" and ")}.` : "."),
  };
}

/** Which token the sample envelope needs, or null when the bundle has no access rules. */
export function sample_token_hint(wsdl: string, config?: SoapBundleConfig | null): string | null {
  return choose(operations(wsdl).ops, config).token;
}

function operations(wsdl: string): { ops: Request[]; ns: string } {
  let doc: Document | null = null;
  try {
    doc = new DOMParser().parseFromString(wsdl, "application/xml");
  } catch {
    doc = null;
  }
  const root = doc?.documentElement;
  const ops = doc && root && root.localName !== "parsererror" ? requests(doc) : [];
  return { ops, ns: root?.getAttribute("targetNamespace") ?? "" };
}

/**
 * A well-formed envelope for an operation that the bundle's access rules allow (a list before a
 * single row), else the WSDL's first operation that needs no key (else its first one).
 */
export function sample_envelope(wsdl: string, config?: SoapBundleConfig | null): string {
  const { ops, ns } = operations(wsdl);
  const chosen = choose(ops, config).request;
  if (!chosen || !ns) {
    return [
      '<?xml version="1.0" encoding="UTF-8"?>',
      `<soap:Envelope xmlns:soap="${SOAP_ENV}">`,
      "  <soap:Body/>",
      "</soap:Envelope>",
    ].join("\n");
  }
  const body = chosen.children.length
    ? [
        `    <tns:${chosen.element}>`,
        ...chosen.children.map((c) => `      <tns:${c.name}>${c.value}</tns:${c.name}>`),
        `    </tns:${chosen.element}>`,
      ]
    : [`    <tns:${chosen.element}/>`];
  return [
    '<?xml version="1.0" encoding="UTF-8"?>',
    `<soap:Envelope xmlns:soap="${SOAP_ENV}" xmlns:tns="${escape_xml(ns)}">`,
    "  <soap:Body>",
    ...body,
    "  </soap:Body>",
    "</soap:Envelope>",
  ].join("\n");
}
