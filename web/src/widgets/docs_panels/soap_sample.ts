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

/** A well-formed envelope for the WSDL's first operation that needs no key (else its first one). */
export function sample_envelope(wsdl: string): string {
  let doc: Document | null = null;
  try {
    doc = new DOMParser().parseFromString(wsdl, "application/xml");
  } catch {
    doc = null;
  }
  const root = doc?.documentElement;
  const ops = doc && root && root.localName !== "parsererror" ? requests(doc) : [];
  const chosen = ops.find((o) => o.children.every((c) => c.optional)) ?? ops[0];
  const ns = root?.getAttribute("targetNamespace") ?? "";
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
