"""SOAP: the WSDL of the SOAP preview server."""

from xml.sax.saxutils import escape

from .common import STATEMENT_README, bounds_note, value_note, camel, fields, identifier, key_fields, model_name
from .common import no_served, path_name, serves_any

_XSD = {
    "int16": "xsd:short",
    "int32": "xsd:int",
    "int64": "xsd:long",
    "decimal": "tns:Decimal",
    "float": "xsd:double",
    "boolean": "xsd:boolean",
    "bytes": "xsd:base64Binary",
}
# Element types of the array wrappers, one per kind that occurs.
_XSD_ARRAY = {
    "int16": "ShortArray",
    "int32": "IntArray",
    "int64": "LongArray",
    "decimal": "DecimalArray",
    "float": "DoubleArray",
    "boolean": "BooleanArray",
    "bytes": "Base64BinaryArray",
    "json": "StringArray",
    "string": "StringArray",
}
_WSDL_NOTE = (
    "Every answer validates against this schema. NULL is an element with xsi:nil=&quot;true&quot;, also "
    "inside an array (an array is one element holding an item element per value, in order; the items "
    "of a multidimensional array are the arrays of its next dimension). Exact "
    "numbers keep every digit (Decimal: a plain decimal, or NaN, Infinity, -Infinity); doubles use "
    "NaN, INF and -INF. A text holding characters that XML 1.0 cannot carry (control characters "
    "other than tab, line feed and carriage return) is sent as the base64 of its UTF-8 bytes, its "
    "element marked xsi:type=&quot;tns:Base64Text&quot;; a request may mark a key the same way. "
    "Requests are the Request elements of the operations; SOAPAction may be left out, and when "
    "given must name the operation of the body."
)


def xsd_type(kind):
    return _XSD.get(kind, "xsd:string")


def soap_namespace(api_name):
    return f"urn:corvane:{identifier(api_name)}"


def soap_action(api_name, operation):
    return f"{soap_namespace(api_name)}#{operation}"


def _xsd_shared(array_types):
    types = [
        f"<xsd:annotation><xsd:documentation>{_WSDL_NOTE}</xsd:documentation></xsd:annotation>",
        # Exact decimals of any length (validators may cap xsd:decimal's digits) and the non-finite names.
        '<xsd:simpleType name="Decimal"><xsd:union memberTypes="xsd:decimal">'
        '<xsd:simpleType><xsd:restriction base="xsd:string">'
        '<xsd:pattern value="[+\\-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)|NaN|Infinity|-Infinity"/>'
        "</xsd:restriction></xsd:simpleType></xsd:union></xsd:simpleType>",
        '<xsd:simpleType name="Base64Text"><xsd:annotation><xsd:documentation>A text as the base64 of its '
        "UTF-8 bytes, for characters XML 1.0 cannot carry.</xsd:documentation></xsd:annotation>"
        '<xsd:restriction base="xsd:string"><xsd:pattern value="[A-Za-z0-9+/]*={0,2}"/></xsd:restriction>'
        "</xsd:simpleType>",
    ]
    for wrapper, (item, nillable) in sorted(array_types.items()):
        types.append(
            f'<xsd:complexType name="{wrapper}"><xsd:sequence>'
            f'<xsd:element name="item" type="{item}"{nillable} minOccurs="0" maxOccurs="unbounded"/>'
            "</xsd:sequence></xsd:complexType>"
        )
    return types


def _element(attrs, note):
    """An element declaration, with the bounds of an integer column or the form of a text in its documentation."""
    if not note:
        return f"<xsd:element {attrs}/>"
    note = escape(note)
    return f"<xsd:element {attrs}><xsd:annotation><xsd:documentation>{note}</xsd:documentation></xsd:annotation></xsd:element>"


def wsdl(api_name, endpoints, location="http://127.0.0.1:8080/soap"):
    service = f"{camel(api_name)}Service"
    ns = soap_namespace(api_name)
    types, messages, ops, bindings = [], [], [], []
    array_types = {}

    def operation(name, request, response):
        messages.append(f'<message name="{name}Input"><part name="parameters" element="tns:{request}"/></message>')
        messages.append(f'<message name="{name}Output"><part name="parameters" element="tns:{response}"/></message>')
        ops.append(
            f'<operation name="{name}"><input message="tns:{name}Input"/>'
            f'<output message="tns:{name}Output"/></operation>'
        )
        bindings.append(
            f'<operation name="{name}"><soap:operation soapAction="{soap_action(api_name, name)}" style="document"/>'
            '<input><soap:body use="literal"/></input><output><soap:body use="literal"/></output></operation>'
        )

    for e in endpoints:
        model = model_name(e)
        elements = []
        for name, column, kind, array, nullable in fields(e):
            if array:
                wrapper = _XSD_ARRAY.get(kind, "StringArray")
                array_types[wrapper] = (xsd_type(kind), ' nillable="true"')
                # A multidimensional array holds an item per array of its next dimension.
                for d in range(2, (e.get("dims") or {}).get(column, 1) + 1):
                    inner, wrapper = wrapper, f"{wrapper[: -len('Array')]}Array{d}D"
                    array_types[wrapper] = (f"tns:{inner}", "")
                typed = f"tns:{wrapper}"
            else:
                typed = xsd_type(kind)
            attrs = [f'name="{identifier(name)}"', f'type="{typed}"']
            if nullable:
                attrs.append('nillable="true"')
            elements.append(_element(" ".join(attrs), value_note(e, column, kind)))
        types.append(
            f'<xsd:complexType name="{model}"><xsd:sequence>{"".join(elements)}</xsd:sequence>' "</xsd:complexType>"
        )
        types.append(
            f'<xsd:element name="List{model}Request"><xsd:complexType><xsd:sequence>'
            '<xsd:element name="limit" type="xsd:int" minOccurs="0"/>'
            '<xsd:element name="offset" type="xsd:int" minOccurs="0"/>'
            "</xsd:sequence></xsd:complexType></xsd:element>"
        )
        types.append(
            f'<xsd:element name="List{model}Response"><xsd:complexType><xsd:sequence>'
            f'<xsd:element name="item" type="tns:{model}" minOccurs="0" maxOccurs="unbounded"/>'
            "</xsd:sequence></xsd:complexType></xsd:element>"
        )
        operation(f"List{model}", f"List{model}Request", f"List{model}Response")
        if e["key_columns"]:
            keys = "".join(
                _element(f'name="{identifier(n)}" type="{xsd_type(k)}"', bounds_note(e, c, k))
                for n, c, k in key_fields(e)
            )
            types.append(
                f'<xsd:element name="Get{model}Request"><xsd:complexType><xsd:sequence>{keys}'
                "</xsd:sequence></xsd:complexType></xsd:element>"
            )
            types.append(
                f'<xsd:element name="Get{model}Response"><xsd:complexType><xsd:sequence>'
                f'<xsd:element name="item" type="tns:{model}"/>'
                "</xsd:sequence></xsd:complexType></xsd:element>"
            )
            operation(f"Get{model}", f"Get{model}Request", f"Get{model}Response")
    types = _xsd_shared(array_types) + types
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<definitions name="{service}" targetNamespace="{ns}" xmlns="http://schemas.xmlsoap.org/wsdl/" '
        f'xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="{ns}" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema">\n'
        f'<types><xsd:schema targetNamespace="{ns}" xmlns:tns="{ns}" elementFormDefault="qualified">'
        f'{"".join(types)}</xsd:schema></types>\n' + "\n".join(messages) + "\n"
        f'<portType name="{service}PortType">{"".join(ops)}</portType>\n'
        f'<binding name="{service}Binding" type="tns:{service}PortType">'
        '<soap:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>'
        f'{"".join(bindings)}</binding>\n'
        f'<service name="{service}"><port name="{service}Port" binding="tns:{service}Binding">'
        f'<soap:address location="{location}"/></port></service>\n'
        "</definitions>\n"
    )


ID = "soap"
SERVER = "soap_server.py"
TOKEN_ROAD = 'the HTTP header "Authorization: Bearer <token>" of the POST to /soap'
# The limits soap_server.py holds envelopes to.
README_NOTES = (
    "\nLimits: an envelope may hold 10,000 elements nested 64 levels deep, 256 attributes on an\n"
    "element and 1,024 in all, and 65,536 characters in a text or attribute value; past them it gets a\n"
    "soap:Client fault before it is parsed.\n"
) + STATEMENT_README


def files(api_name, endpoints, policy, template):
    return {"service.wsdl": wsdl(api_name, endpoints)}


def served_api(api_name):
    return {"soap_namespace": soap_namespace(api_name), "soap_service": f"{camel(api_name)}Service"}


# The members of Style this style has nothing of its own for.
served = no_served
endpoint_name = path_name
check_endpoint = serves_any
