import { describe, expect, it } from "vitest";
import { sample_envelope, sample_token_hint, type SoapBundleConfig } from "./soap_sample";

// A WSDL as the generator writes it for a table "film" with a key (List and Get operations).
const WSDL =
  '<?xml version="1.0" encoding="UTF-8"?>\n<definitions name="ShopCoService" targetNamespace="urn:corvane:shop___co" xmlns="http://schemas.xmlsoap.org/wsdl/" xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="urn:corvane:shop___co" xmlns:xsd="http://www.w3.org/2001/XMLSchema">\n<types><xsd:schema targetNamespace="urn:corvane:shop___co" xmlns:tns="urn:corvane:shop___co" elementFormDefault="qualified"><xsd:simpleType name="Decimal"><xsd:union memberTypes="xsd:decimal"><xsd:simpleType><xsd:restriction base="xsd:string"><xsd:pattern value="[+\\-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)|NaN|Infinity|-Infinity"/></xsd:restriction></xsd:simpleType></xsd:union></xsd:simpleType><xsd:simpleType name="Base64Text"><xsd:annotation><xsd:documentation>A text as the base64 of its UTF-8 bytes, for characters XML 1.0 cannot carry.</xsd:documentation></xsd:annotation><xsd:restriction base="xsd:string"><xsd:pattern value="[A-Za-z0-9+/]*={0,2}"/></xsd:restriction></xsd:simpleType><xsd:complexType name="StringArray"><xsd:sequence><xsd:element name="item" type="xsd:string" nillable="true" minOccurs="0" maxOccurs="unbounded"/></xsd:sequence></xsd:complexType><xsd:complexType name="Film"><xsd:sequence><xsd:element name="id" type="xsd:int"/><xsd:element name="title" type="xsd:string" nillable="true"/><xsd:element name="tags" type="tns:StringArray" nillable="true"/></xsd:sequence></xsd:complexType><xsd:element name="ListFilmRequest"><xsd:complexType><xsd:sequence><xsd:element name="limit" type="xsd:int" minOccurs="0"/><xsd:element name="offset" type="xsd:int" minOccurs="0"/></xsd:sequence></xsd:complexType></xsd:element><xsd:element name="ListFilmResponse"><xsd:complexType><xsd:sequence><xsd:element name="item" type="tns:Film" minOccurs="0" maxOccurs="unbounded"/></xsd:sequence></xsd:complexType></xsd:element><xsd:element name="GetFilmRequest"><xsd:complexType><xsd:sequence><xsd:element name="id" type="xsd:int"/></xsd:sequence></xsd:complexType></xsd:element><xsd:element name="GetFilmResponse"><xsd:complexType><xsd:sequence><xsd:element name="item" type="tns:Film"/></xsd:sequence></xsd:complexType></xsd:element></xsd:schema></types>\n<message name="ListFilmInput"><part name="parameters" element="tns:ListFilmRequest"/></message>\n<message name="ListFilmOutput"><part name="parameters" element="tns:ListFilmResponse"/></message>\n<message name="GetFilmInput"><part name="parameters" element="tns:GetFilmRequest"/></message>\n<message name="GetFilmOutput"><part name="parameters" element="tns:GetFilmResponse"/></message>\n<portType name="ShopCoServicePortType"><operation name="ListFilm"><input message="tns:ListFilmInput"/><output message="tns:ListFilmOutput"/></operation><operation name="GetFilm"><input message="tns:GetFilmInput"/><output message="tns:GetFilmOutput"/></operation></portType>\n<binding name="ShopCoServiceBinding" type="tns:ShopCoServicePortType"><soap:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/><operation name="ListFilm"><soap:operation soapAction="urn:corvane:shop___co#ListFilm" style="document"/><input><soap:body use="literal"/></input><output><soap:body use="literal"/></output></operation><operation name="GetFilm"><soap:operation soapAction="urn:corvane:shop___co#GetFilm" style="document"/><input><soap:body use="literal"/></input><output><soap:body use="literal"/></output></operation></binding>\n<service name="ShopCoService"><port name="ShopCoServicePort" binding="tns:ShopCoServiceBinding"><soap:address location="http://127.0.0.1:8080/soap"/></port></service>\n</definitions>';

function parse(text: string) {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  expect(doc.getElementsByTagName("parsererror")).toHaveLength(0);
  return doc;
}

describe("sample_envelope", () => {
  it("is a well-formed envelope naming a request element of the WSDL that needs no key", () => {
    const doc = parse(sample_envelope(WSDL));
    const root = doc.documentElement;
    expect([root.namespaceURI, root.localName]).toEqual(["http://schemas.xmlsoap.org/soap/envelope/", "Envelope"]);
    const request = root.getElementsByTagNameNS(root.namespaceURI, "Body")[0]?.firstElementChild;
    expect([request?.namespaceURI, request?.localName]).toEqual(["urn:corvane:shop___co", "ListFilmRequest"]);
    expect(Array.from(request?.children ?? []).map((c) => [c.localName, c.textContent])).toEqual([
      ["limit", "10"],
      ["offset", "0"],
    ]);
  });

  it("takes an operation with keys when there is no other", () => {
    const only_get = WSDL.replace(/<operation name="ListFilm">.*?<\/operation>/, "");
    const request = parse(sample_envelope(only_get)).getElementsByTagNameNS(
      "urn:corvane:shop___co",
      "GetFilmRequest",
    )[0];
    expect(request?.firstElementChild?.localName).toBe("id");
  });

  describe("with access rules", () => {
    // Two tables: "actor" comes first, and the rules may cover only "film".
    const copy = (text: string, pattern: RegExp) =>
      text.replace(pattern, (m) => m.replace(/Film/g, "Actor").replace(/film/g, "actor") + m);
    let two = copy(
      WSDL,
      /<xsd:element name="ListFilmRequest">.*?<\/xsd:element><\/xsd:sequence><\/xsd:complexType><\/xsd:element>/,
    );
    two = copy(two, /<message name="ListFilmInput">.*?<\/message>/);
    two = copy(two, /<operation name="ListFilm">.*?<\/operation>/);
    const endpoints = [
      { table: "actor", served: { model: "Actor" } },
      { table: "film", served: { model: "Film" } },
    ];
    const rule = (table: string[], action: string[], conditions: unknown[] = []) => ({
      endpoints,
      abac_policy: {
        attribute_schema: [{ name: "tenant", claim: "org" }],
        rules: [{ effect: "allow", action, resource: { table }, conditions }],
      },
    });
    const requested = (text: string) =>
      parse(text).getElementsByTagNameNS("http://schemas.xmlsoap.org/soap/envelope/", "Body")[0]?.firstElementChild
        ?.localName;

    it.each([
      ["no rules: the first keyless operation, no token", { endpoints }, "ListActorRequest", null],
      [
        "a rule for film alone",
        rule(["film"], ["search"]),
        "ListFilmRequest",
        "Send it with a test token in the header Authorization: Bearer <token>.",
      ],
      ["a rule for every table", rule([], ["search"]), "ListActorRequest", expect.stringContaining("Bearer")],
      ["read alone: a single row", rule(["film"], ["read"]), "GetFilmRequest", expect.stringContaining("Bearer")],
      [
        "a rule with conditions names the claims",
        rule(
          ["film"],
          ["search"],
          [
            { attr: "subject.role", op: "==", value: "admin" },
            { attr: "subject.attrs.tenant", op: "in", value: ["acme", "beta"] },
          ],
        ),
        "ListFilmRequest",
        "Send it with a test token in the header Authorization: Bearer <token>, made with role = admin and org one of acme, beta.",
      ],
      [
        "of two rules, the one asking fewer claims",
        {
          endpoints,
          abac_policy: {
            rules: [
              {
                action: ["search"],
                resource: { table: ["film"] },
                conditions: [{ attr: "subject.role", op: "==", value: "admin" }],
              },
              { action: ["search"], resource: { table: ["film"] } },
            ],
          },
        },
        "ListFilmRequest",
        "Send it with a test token in the header Authorization: Bearer <token>.",
      ],
      [
        "a rule no operation meets",
        rule(["film"], ["update"]),
        "ListActorRequest",
        "No access rule allows any of these operations: every call is refused.",
      ],
    ])("%s", (_name, config, element, hint) => {
      expect(requested(sample_envelope(two, config as SoapBundleConfig))).toBe(element);
      expect(sample_token_hint(two, config as SoapBundleConfig)).toEqual(hint);
    });
  });

  it.each(["", "<not xml", "<definitions/>"])("stays well-formed for a WSDL it cannot read: %j", (text) => {
    expect(parse(sample_envelope(text)).documentElement.localName).toBe("Envelope");
  });
});
