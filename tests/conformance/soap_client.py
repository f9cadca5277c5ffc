"""A standard WSDL client (zeep) calling a SOAP preview server as its WSDL describes it: the WSDL
validated against the WSDL 1.1 schema, every answer's envelope against SOAP 1.1's and its body
against the WSDL's XML Schema by two validators (lxml and xmlschema), and the answer's values read
back into Python values for comparison with the database.

    client = SoapClient("http://127.0.0.1:PORT/?wsdl", token=None)
    client.operations()                  -> {operation: [input element names]}
    rows = client.call("ListKinds", limit=5)   -> [{field: value}] (a Get gives one row)
    client.call(...) raises SoapFault(status, code, message) for a fault

Values: None for xsi:nil; lists for arrays (None for NULL items); ints, Decimals (NaN and the
infinities as Decimal too), floats, bools and bytes by their XML Schema type; texts as text, the
base64 form (xsi:type="tns:Base64Text") decoded.
"""

import base64
import decimal
import io
from pathlib import Path

import requests
import xmlschema
import zeep
from lxml import etree
from xmlschema.extras.wsdl import Wsdl11Document
from zeep.transports import Transport

ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/"
WSDL_NS = "http://schemas.xmlsoap.org/wsdl/"
XSD_NS = "http://www.w3.org/2001/XMLSchema"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"


# SOAP 1.1's own schema, as the validator ships it; the body's content is left to the WSDL's schema.
_ENVELOPE_SCHEMA = xmlschema.XMLSchema(str(Path(xmlschema.__file__).parent / "schemas" / "WSDL" / "soap-envelope.xsd"))


class SoapFault(Exception):
    def __init__(self, status, code, message):
        super().__init__(f"{status} {code}: {message}")
        self.status, self.code, self.message = status, code, message


def _double(text):
    return {"INF": float("inf"), "-INF": float("-inf")}.get(text) or float(text)


_READ = {
    "short": int,
    "int": int,
    "long": int,
    "Decimal": decimal.Decimal,
    "double": _double,
    "boolean": lambda t: t in ("true", "1"),
    "base64Binary": base64.b64decode,
}


class SoapClient:
    def __init__(self, wsdl_url, token=None, timeout=60):
        self.session = requests.Session()
        if token:
            self.session.headers["Authorization"] = f"Bearer {token}"
        self.wsdl_text = self.session.get(wsdl_url, timeout=timeout).content
        # Raises for a document the WSDL 1.1 schema refuses or a message, type or binding it cannot resolve.
        Wsdl11Document(io.BytesIO(self.wsdl_text), validation="strict")
        self.zeep = zeep.Client(wsdl_url, transport=Transport(session=self.session, timeout=timeout))
        wsdl = etree.fromstring(self.wsdl_text)
        self.tns = wsdl.get("targetNamespace")
        schema = wsdl.find(f"{{{WSDL_NS}}}types/{{{XSD_NS}}}schema")
        self.lxml_schema = etree.XMLSchema(schema)
        self.xmlschema = xmlschema.XMLSchema(io.BytesIO(etree.tostring(schema)))
        # {complex type: {field: simple type local name or ("array", item type)}}
        self.fields = {}
        for complex_type in schema.iterfind(f"{{{XSD_NS}}}complexType"):
            found = {}
            for el in complex_type.iterfind(f".//{{{XSD_NS}}}element"):
                found[el.get("name")] = el.get("type", "").rpartition(":")[2]
            self.fields[complex_type.get("name")] = found
        self._element_types = {}
        for el in schema.iterfind(f"{{{XSD_NS}}}element"):
            item = el.find(f".//{{{XSD_NS}}}element[@name='item']")
            if item is not None:
                self._element_types[el.get("name")] = item.get("type").rpartition(":")[2]

    def operations(self):
        out = {}
        for service in self.zeep.wsdl.services.values():
            for port in service.ports.values():
                for name, op in port.binding._operations.items():
                    out[name] = [e[0] for e in op.input.body.type.elements]
        return out

    def call(self, operation, **args):
        """The rows of one call through zeep, validated and read from the answer's XML."""
        with self.zeep.settings(raw_response=True):
            response = getattr(self.zeep.service, operation)(**args)
        root = etree.fromstring(response.content)
        body = root.find(f"{{{ENVELOPE}}}Body")
        answer = body[0]
        # The envelope and a fault by SOAP's schema; an answer's content by the WSDL's (below).
        shell = etree.fromstring(response.content)
        if answer.tag != f"{{{ENVELOPE}}}Fault":
            shell.find(f"{{{ENVELOPE}}}Body").clear()
        _ENVELOPE_SCHEMA.validate(etree.tostring(shell).decode("utf-8"))
        if answer.tag == f"{{{ENVELOPE}}}Fault":
            raise SoapFault(response.status_code, answer.findtext("faultcode"), answer.findtext("faultstring"))
        if response.status_code != 200:
            raise AssertionError(f"status {response.status_code} without a fault")
        self.validate(answer)
        # zeep reads the same answer as a standard client would; it must not fail on it.
        getattr(self.zeep.service, operation)(**args)
        model = self._element_types[etree.QName(answer).localname]
        return [self.read_item(model, item) for item in answer]

    def validate(self, answer):
        if not self.lxml_schema.validate(answer):
            raise AssertionError(f"lxml: {self.lxml_schema.error_log}")
        self.xmlschema.validate(etree.tostring(answer).decode("utf-8"))

    def read_item(self, model, item):
        types = self.fields[model]
        row = {}
        for child in item:
            row[etree.QName(child).localname] = self._value(types[etree.QName(child).localname], child)
        return row

    def _value(self, typed, element):
        if _nil(element):
            return None
        # An array type holds item elements only: values, or the arrays of a next dimension.
        inner = self.fields.get(typed)
        if inner is not None and list(inner) == ["item"]:
            return [self._value(inner["item"], x) for x in element]
        text = element.text or ""
        if (element.get(f"{{{XSI_NS}}}type") or "").rpartition(":")[2] == "Base64Text":
            return base64.b64decode(text).decode("utf-8", "surrogatepass")
        read = _READ.get(typed)
        return read(text) if read else text

    def close(self):
        self.session.close()


def _nil(element):
    return element.get(f"{{{XSI_NS}}}nil") in ("true", "1")
