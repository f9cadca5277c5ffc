"""Preview server of a generated SOAP bundle (SOAP 1.1, document/literal; lxml; psycopg2 or PyMySQL).

GET with the query "wsdl" (at / or /soap) gives service.wsdl with this server's address; POST
/soap takes an envelope whose body holds one operation element: List<Model> (limit, offset) or,
for tables with a key, Get<Model> (one element per key column). A bad request gets a SOAP fault.
Settings as the preview_runtime package describes them. Prints "listening on <port>" once ready.
"""

import decimal
import math
import re
import sys
from urllib.parse import urlsplit

from lxml import etree

import preview_runtime as rt
from preview_runtime import ApiError

ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
SERVED = rt.CONFIG["served"]
TNS = SERVED["soap_namespace"]
WSDL = (rt.HERE / "service.wsdl").read_text(encoding="utf-8")
_PARSER = etree.XMLParser(
    resolve_entities=False, no_network=True, huge_tree=False, remove_blank_text=True, load_dtd=False
)
OPERATIONS = {}
for _e in rt.endpoints():
    OPERATIONS[f"List{_e['served']['model']}"] = ("list", _e)
    if _e["served"]["keys"]:
        OPERATIONS[f"Get{_e['served']['model']}"] = ("get", _e)


class Fault(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


def _q(name):
    return f"{{{TNS}}}{name}"


def _xml_text(kind, v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, decimal.Decimal):
        if not v.is_finite():
            return rt.number_text(v)[1]
        return format(v, "f")  # xsd:decimal has no exponent
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "INF" if v > 0 else "-INF"
        return repr(v)
    if isinstance(v, (dict, list)) or kind == "json":
        return rt.encode(v)
    return str(v)


def _append_row(parent, e, row):
    item = etree.SubElement(parent, _q("item"))
    for f, v in rt.shape(e, row):
        kind = "string" if f["column"] in e["masked"] else f["kind"]
        if f["array"] and isinstance(v, list):
            for x in v:
                if x is not None:
                    etree.SubElement(item, _q(f["ident"])).text = _xml_text(kind, x)
            continue
        if f["array"]:
            continue
        child = etree.SubElement(item, _q(f["ident"]))
        if v is None:
            child.set(f"{{{XSI_NS}}}nil", "true")
        else:
            child.text = _xml_text(kind, v)
    return item


def _field(operation, name):
    found = operation.find(_q(name))
    if found is None:
        found = operation.find(name)  # callers that leave the child unqualified
    return None if found is None else (found.text or "").strip()


def _whole(operation, name, default):
    text = _field(operation, name)
    if text is None or text == "":
        return default
    if not re.fullmatch(r"[+-]?\d{1,9}", text) or int(text) < 0:
        raise Fault("soap:Client", f"{name} must be a whole number of at least 0")
    return int(text)


def _envelope(body_child=None):
    envelope = etree.Element(f"{{{ENVELOPE_NS}}}Envelope", nsmap={"soap": ENVELOPE_NS, "tns": TNS, "xsi": XSI_NS})
    body = etree.SubElement(envelope, f"{{{ENVELOPE_NS}}}Body")
    if body_child is not None:
        body.append(body_child)
    return envelope


def _fault_envelope(code, message):
    envelope = _envelope()
    fault = etree.SubElement(envelope[0], f"{{{ENVELOPE_NS}}}Fault")
    etree.SubElement(fault, "faultcode").text = code
    etree.SubElement(fault, "faultstring").text = message
    return etree.tostring(envelope, xml_declaration=True, encoding="UTF-8")


def handle(raw, authorization):
    try:
        root = etree.fromstring(raw, _PARSER)
    except etree.XMLSyntaxError:
        raise Fault("soap:Client", "the request is not well-formed XML") from None
    if root.tag != f"{{{ENVELOPE_NS}}}Envelope":
        raise Fault("soap:VersionMismatch", "send a SOAP 1.1 envelope")
    body = root.find(f"{{{ENVELOPE_NS}}}Body")
    operation = body[0] if body is not None and len(body) else None
    if operation is None or not isinstance(operation.tag, str):
        raise Fault("soap:Client", "the body holds no operation")
    qname = etree.QName(operation)
    found = OPERATIONS.get(qname.localname) if qname.namespace == TNS else None
    if found is None:
        raise Fault("soap:Client", f"unknown operation {qname.localname}")
    kind, e = found
    try:
        rt.authorize(e, "search" if kind == "list" else "read", authorization)
        model = e["served"]["model"]
        if kind == "list":
            limit = min(_whole(operation, "limit", 100), rt.MAX_LIMIT)
            rows = rt.list_rows(e, limit=limit, offset=_whole(operation, "offset", 0))
            response = etree.Element(_q(f"List{model}Response"), nsmap={"tns": TNS})
            for row in rows:
                _append_row(response, e, row)
        else:
            texts = [_field(operation, k["ident"]) for k in e["served"]["keys"]]
            if any(t is None for t in texts):
                raise Fault("soap:Client", "give every key element")
            row = rt.get_row(e, rt.key_values(e, texts))
            if row is None:
                raise Fault("soap:Client", "no such row")
            response = etree.Element(_q(f"Get{model}Response"), nsmap={"tns": TNS})
            _append_row(response, e, row)
    except ApiError as err:
        raise Fault("soap:Client" if err.status < 500 else "soap:Server", err.message) from None
    return etree.tostring(_envelope(response), xml_declaration=True, encoding="UTF-8")


class Handler(rt.JsonHandler):
    def do_GET(self):
        url = urlsplit(self.path)
        if url.path in ("/", "/soap") and url.query.lower() == "wsdl":
            host, port = self.connection.getsockname()[:2]
            wsdl = WSDL.replace("http://127.0.0.1:8080/soap", f"http://{host}:{port}/soap")
            return self.send_body(200, wsdl.encode("utf-8"), "text/xml; charset=utf-8")
        if url.path in ("/", "/health"):
            ok = rt.healthy()
            return self.send_json(
                200 if ok else 503, {"status": "ok" if ok else "database_unavailable", "api": rt.CONFIG["api_name"]}
            )
        return self.send_json(404, {"error": {"code": "not_found", "message": "no such path; the WSDL is at /?wsdl"}})

    def do_POST(self):
        try:
            if urlsplit(self.path).path not in ("/", "/soap"):
                return self.send_json(404, {"error": {"code": "not_found", "message": "post envelopes to /soap"}})
            raw = self.read_body(require_json=False)
            kind = (self.headers.get("content-type") or "").split(";")[0].strip().lower()
            if kind not in ("text/xml", "application/soap+xml"):
                raise Fault("soap:Client", "send the envelope as text/xml")
            answer = handle(raw, self.headers.get("authorization"))
            return self.send_body(200, answer, "text/xml; charset=utf-8")
        except ApiError as err:
            return self.send_body(err.status, _fault_envelope("soap:Client", err.message), "text/xml; charset=utf-8")
        except Fault as fault:
            self.log_message("fault %s: %s", fault.code, fault.message)
            return self.send_body(500, _fault_envelope(fault.code, fault.message), "text/xml; charset=utf-8")


if __name__ == "__main__":
    sys.exit(rt.serve_http(Handler))
