"""Preview server of a generated SOAP bundle (SOAP 1.1, document/literal wrapped; the runtime's
uvicorn serving and database API).

GET with the query "wsdl" (at / or /soap) gives service.wsdl with this server's address; POST
/soap takes an envelope whose body holds one request element of the WSDL: List<Model>Request
(limit, offset) or, for tables with a key, Get<Model>Request (one element per key column); the
bare operation names List<Model> and Get<Model> are taken too. SOAPAction may be left out; when
given it must name the body's operation. Every refusal is a SOAP fault. Answers are written as
text, not as a tree: NULL as xsi:nil (also inside arrays), a text XML cannot carry as base64 marked
xsi:type="tns:Base64Text". Settings as the preview_runtime package describes them. Prints "listening on
<port>" once ready.
"""

import base64
import binascii
import datetime
import decimal
import itertools
import math
import re
import sys
from typing import Any, Callable
from xml.parsers import expat

from lxml import etree

import preview_runtime as rt
from preview_runtime import ApiError

ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
SERVED = rt.CONFIG["served"]
TNS = SERVED["soap_namespace"]
WSDL = (rt.HERE / "service.wsdl").read_text(encoding="utf-8")
XML_TYPE = "text/xml; charset=utf-8"
_PARSER = etree.XMLParser(
    resolve_entities=False, no_network=True, huge_tree=False, remove_blank_text=True, load_dtd=False
)
_HEAD = (
    f'<?xml version="1.0" encoding="UTF-8"?>\n<soap:Envelope xmlns:soap="{ENVELOPE_NS}" '
    f'xmlns:xsi="{XSI_NS}" xmlns:tns="{TNS}"><soap:Body>'
)
_TAIL = "</soap:Body></soap:Envelope>"
_NIL = ' xsi:nil="true"/>'
# Any whole number: one its column cannot hold names no row, and the coercion weighs its digits
# before it converts them.
_WHOLE = re.compile(r"\s*[+-]?\d+\s*")
_MAX_KEY_TEXT = 4096


class Fault(Exception):
    """A SOAP fault, answered with HTTP 500 as SOAP 1.1 asks."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


# ---- operations ------------------------------------------------------------------------------

OPERATIONS = {}
for _e in rt.endpoints():
    _model = _e["served"]["model"]
    _ops = [("list", f"List{_model}")] + ([("get", f"Get{_model}")] if _e["served"]["keys"] else [])
    for _kind, _name in _ops:
        OPERATIONS[f"{_name}Request"] = OPERATIONS[_name] = (_kind, _name, _e)


def _action_matches(header, name):
    action = (header or "").strip().strip('"').strip()
    return action in ("", name, f"{TNS}#{name}")


# ---- values out ------------------------------------------------------------------------------

# Characters XML 1.0 cannot hold at all, and those that need a reference (a raw carriage return
# would come back as a line feed).
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
_SPECIAL = re.compile("[&<>\r\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\r", "&#13;")


def _base64_text(text):
    return base64.b64encode(text.encode("utf-8", "surrogatepass")).decode("ascii")


def _decimal_text(v):
    if isinstance(v, float):
        v = decimal.Decimal(repr(v)) if math.isfinite(v) else decimal.Decimal(str(v))
    if isinstance(v, decimal.Decimal):
        if v.is_nan():
            return "NaN"
        if v.is_infinite():
            return "-Infinity" if v < 0 else "Infinity"
        return format(v, "f")  # xsd:decimal has no exponent
    return str(v)


def _double_text(v):
    if isinstance(v, decimal.Decimal):
        v = float(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "INF" if v > 0 else "-INF"
        return repr(v)
    return str(v)


def int_text(v):
    return str(int(v)) if isinstance(v, bool) else str(v)


def _bool_text(v):
    return "true" if v else "false"


def _bytes_text(v):
    if isinstance(v, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(v)).decode("ascii")
    return str(v)  # already base64


_NUMBER_TEXT: dict[str, Callable[[Any], str]] = {
    "int16": int_text,
    "int32": int_text,
    "int64": int_text,
    "decimal": _decimal_text,
    "float": _double_text,
    "boolean": _bool_text,
    "bytes": _bytes_text,
}


# Texts of the common classes without the general conversion.
_CLASS_TEXT: dict[type, Callable[[Any], str]] = {
    datetime.datetime: datetime.datetime.isoformat,
    datetime.date: datetime.date.isoformat,
    datetime.time: datetime.time.isoformat,
}


def _as_text(v, kind):
    if kind == "json":
        # The database's text written compactly, as every style writes JSON.
        return rt.encode(rt.json_value(v))
    if v.__class__ is str:
        return v
    direct = _CLASS_TEXT.get(v.__class__)
    if direct is not None:
        return direct(v)
    v = rt.plain(v)
    return v if isinstance(v, str) else rt.encode(v)


def _scalar_writer(ident, kind, nil):
    """value -> the element of one value, nil for None."""
    open_, close = f"<tns:{ident}>", f"</tns:{ident}>"
    number = _NUMBER_TEXT.get(kind)
    if number is int_text:

        def whole(v):
            if v is None:
                return nil
            return open_ + (str(v) if v.__class__ is int else int_text(v)) + close

        return whole
    if number is not None:
        return lambda v: nil if v is None else open_ + number(v) + close
    marked = f'<tns:{ident} xsi:type="tns:Base64Text">'
    json_kind = kind == "json"

    def text(v):
        if v is None:
            return nil
        if json_kind or v.__class__ is not str:
            v = _as_text(v, kind)
        if _SPECIAL.search(v) is None:
            return open_ + v + close
        if _NOT_XML.search(v) is not None:
            return marked + _base64_text(v) + close
        return open_ + escape(v) + close

    return text


def _array_items(v):
    """The elements of an array value; an array the driver left as PostgreSQL's text is read here."""
    if isinstance(v, (list, tuple)):
        return v
    if isinstance(v, str):
        return rt.DB.array_items(v)
    return [v]


def _field_writer(f, masked):
    """value -> the element of one field, NULL and arrays included."""
    ident = f["ident"]
    nil = f"<tns:{ident}{_NIL}"
    if masked:
        shown = f"<tns:{ident}>{escape(rt.MASK)}</tns:{ident}>"
        return lambda v: shown
    if not f["array"]:
        return _scalar_writer(ident, f["kind"], nil)
    item = _scalar_writer("item", f["kind"], f"<tns:item{_NIL}")
    open_, close = f"<tns:{ident}>", f"</tns:{ident}>"

    def items(v):
        # A list inside is the next dimension of a multidimensional array.
        return "".join(
            [f"<tns:item>{items(x)}</tns:item>" if x.__class__ is list else item(x) for x in _array_items(v)]
        )

    def array(v):
        if v is None:
            return nil
        return open_ + items(v) + close

    if f["kind"] in _NUMBER_TEXT or f["kind"] == "json":
        return array
    first, between, last = open_ + "<tns:item>", "</tns:item><tns:item>", "</tns:item>" + close

    def texts(v):
        # A list of plain texts (no NULL, no nested list, nothing to escape) in one join.
        if v.__class__ is list and v:
            try:
                joined = "".join(v)
            except TypeError:
                return array(v)
            if _SPECIAL.search(joined) is None:
                return first + between.join(v) + last
        return array(v)

    return texts


_plans: dict = {}


def _plan(e):
    """[(field, kind as a column may take it whole, writer)] of the served fields, made once."""
    plan = _plans.get(e["path"])
    if plan is None:
        hidden = rt.masked(e)
        plan = _plans[e["path"]] = [
            (f, None if f["column"] in hidden or f["array"] else f["kind"], _field_writer(f, f["column"] in hidden))
            for f in e["served"]["fields"]
        ]
    return plan


_BOOL_TEXT = {True: "true", False: "false"}.__getitem__
_TEXT_OF_CLASS: dict[type, Callable[[Any], str] | None] = {
    str: None,
    datetime.datetime: datetime.datetime.isoformat,
    datetime.date: datetime.date.isoformat,
    datetime.time: datetime.time.isoformat,
}
_INT_KINDS = ("int16", "int32", "int64")


def _whole_column(kind, values):
    """The texts of a column of a page when one conversion of C's writes them all (one class, no
    NULL, nothing to escape), else None."""
    classes = set(map(type, values))
    if len(classes) != 1:
        return None
    (cls,) = classes
    if kind in _INT_KINDS:
        return values if cls is int else None
    if kind == "decimal":
        if cls is str:  # the database's own text: plain notation, NaN and the infinities by name
            return values
        return list(map(format, values, itertools.repeat("f"))) if cls is decimal.Decimal else None
    if kind == "float":
        return list(map(repr, values)) if cls is float and all(map(math.isfinite, values)) else None
    if kind == "boolean":
        return list(map(_BOOL_TEXT, values)) if cls is bool else None
    if kind in _NUMBER_TEXT or kind == "json" or cls not in _TEXT_OF_CLASS:
        return None
    if cls is str:
        return values if _SPECIAL.search("".join(values)) is None else None
    text_of = _TEXT_OF_CLASS[cls]
    return None if text_of is None else list(map(text_of, values))


def write_rows(e, rows, out):
    """Column by column: a column taken whole goes into the row's template as its text, the others
    are written value by value; then each row is one formatting of the template."""
    if not rows:
        return
    fields = _plan(e)
    if len(rows) == 1:
        # A row alone: sorting out its columns costs more than writing its values.
        out.append("<tns:item>" + "".join([write(v) for (_, _, write), v in zip(fields, rows[0])]) + "</tns:item>")
        return
    columns = list(zip(*rows))
    template, texts = ["<tns:item>"], []
    for (f, kind, write), values in zip(fields, columns):
        whole = None if kind is None else _whole_column(kind, values)
        if whole is None:
            template.append("%s")
            texts.append(list(map(write, values)))
        else:
            template.append(f"<tns:{f['ident']}>%s</tns:{f['ident']}>")
            texts.append(whole)
    template.append("</tns:item>")
    out += map("".join(template).__mod__, zip(*texts))


def _answer(element, e, rows):
    out = [_HEAD, f"<tns:{element}>"]
    write_rows(e, rows, out)
    out += [f"</tns:{element}>", _TAIL]
    return "".join(out).encode("utf-8")


def fault_envelope(code, message):
    return f"{_HEAD}<soap:Fault><faultcode>{code}</faultcode><faultstring>{escape(message)}</faultstring></soap:Fault>{_TAIL}".encode(
        "utf-8"
    )


# ---- values in -------------------------------------------------------------------------------


def _children(operation):
    """{local name: element} of the request's children, qualified or (for lenient callers) not."""
    out: dict = {}
    for child in operation:
        if isinstance(child.tag, str):
            q = etree.QName(child)
            if q.namespace in (TNS, None):
                out.setdefault(q.localname, child)
    return out


def _text_of(child):
    """The text of a request element; None for a missing or nil one."""
    if child is None or child.get(f"{{{XSI_NS}}}nil") in ("true", "1"):
        return None
    text = child.text or ""
    if len(text) > _MAX_KEY_TEXT:
        raise Fault("soap:Client", f"{etree.QName(child).localname} is too long")
    marked = child.get(f"{{{XSI_NS}}}type") or ""
    if marked.rpartition(":")[2] == "Base64Text":
        try:
            return base64.b64decode(text.strip(), validate=True).decode("utf-8")
        except (binascii.Error, ValueError):
            raise Fault("soap:Client", f"{etree.QName(child).localname} is not base64 of UTF-8 text") from None
    return text


def _whole(children, name, default):
    text = _text_of(children.get(name))
    if text is None or not text.strip():
        return default
    if not re.fullmatch(r"\s*\+?\d{1,9}\s*", text):
        raise Fault("soap:Client", f"{name} must be a whole number of at least 0")
    return int(text)


def _key_text(k, text):
    """The key's text as the shared coercion reads it, refused here when XML Schema would refuse it."""
    kind = k["kind"]
    if kind in ("int16", "int32", "int64") and not _WHOLE.fullmatch(text):
        raise Fault("soap:Client", f"{k['ident']} must be a whole number")
    if kind == "boolean":
        word = text.strip()
        return {"1": "true", "0": "false"}.get(word, word)
    if kind != "string":
        return text.strip()
    return text


# ---- requests --------------------------------------------------------------------------------


async def handle(raw, authorization=None, soap_action=None):
    """(HTTP status, answer bytes) of one request envelope; every refusal is a fault."""
    try:
        return 200, await _handle(raw, authorization, soap_action)
    except Exception as err:  # noqa: BLE001 -- an answer, never a dropped connection
        return _refused(err)


def _refused(err):
    if isinstance(err, Fault):
        return 500, fault_envelope(err.code, err.message)
    if isinstance(err, ApiError):
        code = "soap:Client" if err.status < 500 else "soap:Server"
        return (401 if err.status == 401 else 500), fault_envelope(code, err.message)
    rt.log(f"soap: {type(err).__name__}: {err}")
    return 500, fault_envelope("soap:Server", "the server could not answer")


# The shape an envelope may have. libxml2 weighs each attribute against every other one of its
# element, so a body of many attributes costs the square of their count: expat, whose cost grows
# with the bytes alone, reads the body first against these limits.
MAX_ATTRIBUTES = 256
MAX_ATTRIBUTES_IN_ALL = 1024
MAX_ELEMENTS = 10_000
MAX_DEPTH = 64
MAX_TEXT = 64 * 1024
# Envelopes up to this size are read on the event loop.
_ON_LOOP_BYTES = 16 * 1024


# A start tag with more attributes than allowed, found in the bytes: expat builds every attribute
# of a tag before its handler can count them, holding the interpreter for 0.1 s on a MiB of them.
# Only a run of that many "=" with no "<" between them can be such a tag; the bytes of markup alone
# (a copy in C) show whether there is one, and only then is the exact pattern run. It can over-count
# only inside a comment or CDATA that reads as a tag.
_NOT_MARKUP = bytes(b for b in range(256) if b not in b"<=")
_EQUALS_RUN = b"=" * (MAX_ATTRIBUTES + 1)
_MANY_ATTRIBUTES = re.compile(
    rb"<[^\s/>!?<]+(?:\s+[^\s=<>]+\s*=\s*(?:\"[^\"<]*\"|'[^'<]*')){%d}" % (MAX_ATTRIBUTES + 1)
)
_TOO_MANY_ATTRIBUTES = f"an element has more than {MAX_ATTRIBUTES} attributes"


class _Refused(Exception):
    pass


def _shape_check(raw):
    """Raises a client fault when the body is not well-formed or its shape passes a limit."""
    if _EQUALS_RUN in raw.translate(None, _NOT_MARKUP) and _MANY_ATTRIBUTES.search(raw):
        raise Fault("soap:Client", _TOO_MANY_ATTRIBUTES)
    parser = expat.ParserCreate()
    parser.ordered_attributes = True
    parser.buffer_text = True
    parser.buffer_size = MAX_TEXT + 1
    # A handler for the rest keeps expat from expanding entities; lxml answers them as it does.
    parser.DefaultHandler = lambda data: None
    counts = {"depth": 0, "elements": 0, "text": 0, "attributes": 0}

    def start(name, attributes):
        counts["elements"] += 1
        counts["depth"] += 1
        counts["text"] = 0
        counts["attributes"] += len(attributes) // 2
        if len(attributes) > 2 * MAX_ATTRIBUTES:
            raise _Refused(_TOO_MANY_ATTRIBUTES)
        if counts["attributes"] > MAX_ATTRIBUTES_IN_ALL:
            # Else a MiB of elements within the limit would cost 0.3 s to read.
            raise _Refused(f"the envelope has more than {MAX_ATTRIBUTES_IN_ALL} attributes")
        if counts["elements"] > MAX_ELEMENTS:
            raise _Refused(f"the envelope has more than {MAX_ELEMENTS} elements")
        if counts["depth"] > MAX_DEPTH:
            raise _Refused(f"the envelope nests elements deeper than {MAX_DEPTH} levels")
        if any(len(v) > MAX_TEXT for v in attributes[1::2]):
            raise _Refused(f"an attribute value is longer than {MAX_TEXT} characters")

    def end(name):
        counts["depth"] -= 1
        counts["text"] = 0

    def text(data):
        counts["text"] += len(data)
        if counts["text"] > MAX_TEXT:
            raise _Refused(f"a text is longer than {MAX_TEXT} characters")

    parser.StartElementHandler, parser.EndElementHandler, parser.CharacterDataHandler = start, end, text
    try:
        parser.Parse(raw, True)
    except _Refused as refused:
        raise Fault("soap:Client", str(refused)) from None
    except (expat.ExpatError, ValueError):
        # Also an encoding expat lacks (ValueError): lxml would read it with no limit in front.
        raise Fault("soap:Client", "the request is not well-formed XML") from None


def _parsed(raw):
    _shape_check(raw)
    try:
        return etree.fromstring(raw, _PARSER)
    except (etree.XMLSyntaxError, ValueError):
        raise Fault("soap:Client", "the request is not well-formed XML") from None


async def _handle(raw, authorization, soap_action):
    # A large envelope is read on a thread: reading it here would hold up the process's other connections.
    root = _parsed(raw) if len(raw) <= _ON_LOOP_BYTES else await rt.blocking(_parsed, raw)
    if root.tag != f"{{{ENVELOPE_NS}}}Envelope":
        raise Fault("soap:VersionMismatch", "send a SOAP 1.1 envelope")
    header = root.find(f"{{{ENVELOPE_NS}}}Header")
    for entry in header if header is not None else ():
        # This server understands no header entry; one it must understand cannot be ignored.
        if isinstance(entry.tag, str) and entry.get(f"{{{ENVELOPE_NS}}}mustUnderstand") in ("1", "true"):
            raise Fault("soap:MustUnderstand", f"the header {etree.QName(entry).localname} is not understood")
    body = root.find(f"{{{ENVELOPE_NS}}}Body")
    operation = next((c for c in body if isinstance(c.tag, str)), None) if body is not None else None
    if operation is None:
        raise Fault("soap:Client", "the body holds no operation")
    qname = etree.QName(operation)
    found = OPERATIONS.get(qname.localname) if qname.namespace == TNS else None
    if found is None:
        raise Fault("soap:Client", f"unknown operation {qname.localname}")
    kind, name, e = found
    if not _action_matches(soap_action, name):
        raise Fault("soap:Client", f"the SOAPAction does not name the operation {name}")
    children = _children(operation)
    rt.authorize(e, "search" if kind == "list" else "read", authorization)
    model = e["served"]["model"]
    if kind == "list":
        limit = min(_whole(children, "limit", 100), rt.MAX_LIMIT)
        rows = await rt.DB.rows(e, limit=limit, offset=_whole(children, "offset", 0))
        return _answer(f"List{model}Response", e, rows)
    keys = e["served"]["keys"]
    texts = [_text_of(children.get(k["ident"])) for k in keys]
    if any(t is None for t in texts):
        raise Fault("soap:Client", "give every key element")
    row = await rt.DB.row(e, rt.key_values(e, [_key_text(k, t) for k, t in zip(keys, texts)]))
    if row is None:
        raise Fault("soap:Client", "no such row")
    return _answer(f"Get{model}Response", e, [row])


def wsdl_at(host, port):
    """The WSDL with the address a client reached this server at."""
    host = f"[{host}]" if ":" in host else host
    return WSDL.replace("http://127.0.0.1:8080/soap", f"http://{host}:{port}/soap").encode("utf-8")


_ENDPOINT_PATHS = (b"/", b"/soap")


async def serve_request(request):
    method, path = request.method, request.path
    if method in ("GET", "HEAD"):
        if path in _ENDPOINT_PATHS and request.query.lower() == b"wsdl":
            return rt.Answer(200, wsdl_at(*request.server[:2]), XML_TYPE.encode())
        if path in (b"/", b"/health"):
            return rt.health_answer(await rt.DB.healthy())
        raise ApiError(404, "not_found", "no such path; the WSDL is at /?wsdl")
    if method != "POST":
        raise ApiError(405, "method_not_allowed", "post envelopes to /soap")
    if path not in _ENDPOINT_PATHS:
        raise ApiError(404, "not_found", "post envelopes to /soap")
    if request.header("content-type", "").split(";")[0].strip().lower() != "text/xml":
        raise ApiError(415, "unsupported_media_type", "send the envelope as text/xml")
    raw = await request.body(require_json=False)
    authorization, soap_action = request.header("authorization"), request.header("soapaction")
    status, answer = await handle(raw, authorization, soap_action)
    return rt.Answer(status, answer, XML_TYPE.encode())


def refusal(err):
    """Refusals of the HTTP layer (size, time, framing, paths) as faults with their HTTP status."""
    code = "soap:Client" if err.status < 500 else "soap:Server"
    headers = [(b"allow", b"GET, POST")] if err.status == 405 else []
    return rt.Answer(err.status, fault_envelope(code, err.message), XML_TYPE.encode(), headers)


if __name__ == "__main__":
    sys.exit(rt.serve(serve_request, refusal))
