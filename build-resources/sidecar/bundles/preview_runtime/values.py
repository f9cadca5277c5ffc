"""Values out (rows as the API shows them, JSON with exact numbers) and in (checks and coercion)."""

import base64
import binascii
import datetime
import decimal
import json
import math
import re
from typing import Any, Callable

from .access import MASK, masked, reject_constant
from .settings import ApiError

try:
    import rapidjson
except ImportError:  # an interpreter without it writes rows with the standard library's encoder
    rapidjson = None

_INT_RANGES = {
    "int16": (-(2**15), 2**15 - 1),
    "int32": (-(2**31), 2**31 - 1),
    "int64": (-(2**63), 2**63 - 1),
}


def plain(v):
    """A database value as JSON-like data; ints and Decimals stay exact for the encoders."""
    if v is None or isinstance(v, (bool, int, float, str, decimal.Decimal)):
        return v
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, datetime.timedelta):
        # MySQL's TIME, which may be negative or past a day.
        sign, seconds = ("-" if v < datetime.timedelta(0) else ""), abs(v)
        total, micro = seconds.days * 86400 + seconds.seconds, seconds.microseconds
        text = f"{sign}{total // 3600:02d}:{total % 3600 // 60:02d}:{total % 60:02d}"
        return f"{text}.{micro:06d}" if micro else text
    if isinstance(v, (set, frozenset)):
        return ",".join(sorted(v))
    if isinstance(v, (bytes, memoryview)):
        return base64.b64encode(bytes(v)).decode("ascii")
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    return str(v)


_BASIC = {str, int, float, bool, type(None)}
_plans: dict = {}


def json_value(text):
    """A JSON column's value from its text, decimals exact."""
    if text.__class__ is not str:
        return text  # already a value
    try:
        return json.loads(text, parse_float=decimal.Decimal)
    except ValueError:
        return text


def _plan(e):
    """[(field, public name, position or None when masked, shown as text, JSON)] of an endpoint,
    made once; a position is the field's place in a row's tuple."""
    plan = _plans.get(e["path"])
    if plan is None:
        overrides, hidden = e.get("type_overrides") or {}, masked(e)
        plan = [
            (
                f,
                f["name"],
                None if f["column"] in hidden else i,
                overrides.get(f["column"]) == "string",
                f["kind"] == "json",
            )
            for i, f in enumerate(e["served"]["fields"])
        ]
        _plans[e["path"]] = plan
    return plan


def _tuple(e, row):
    """A row as a tuple of the served fields' values: {column: value} rows are taken too."""
    if row.__class__ is tuple:
        return row
    return tuple(row.get(f["column"]) for f in e["served"]["fields"])


def _value(v, as_text, is_json=False):
    if is_json and v.__class__ is str:
        v = json_value(v)
        if as_text:
            return encode(v)
    if v.__class__ not in _BASIC:
        v = plain(v)
    if as_text and v is not None and not isinstance(v, str):
        v = encode(v)
    return v


def shape(e, row):
    """[(field, value)] of a row as the API shows it: omitted columns gone, masked ones hidden."""
    row = _tuple(e, row)
    return [(f, MASK if i is None else _value(row[i], text, js)) for f, _, i, text, js in _plan(e)]


def shape_dict(e, row):
    row = _tuple(e, row)
    out = {}
    for _, name, i, text, js in _plan(e):
        if i is None:
            out[name] = MASK
        else:
            v = row[i]
            out[name] = v if v.__class__ in _BASIC and not text and not js else _value(v, text, js)
    return out


def decimal_text(v):
    """A decimal as the database writes it (plain notation, every digit), or NaN and the infinities by name."""
    if isinstance(v, decimal.Decimal) and v.is_finite():
        return format(v, "f")
    text, name = number_text(v)
    return text if text is not None else name


def digits_as_text(f):
    """Whether JSON carries a served field's values as the text of their digits (64-bit integers
    and decimals), so a JavaScript client keeps them whole; an integer of 32 bits stays a number."""
    return f.get("digits_as_text", f["kind"] in ("int64", "decimal"))


def _wire(f):
    """The converter of a field's value into its REST and GraphQL form, or None when it stays as it is."""
    kind, array = f["kind"], f["array"]
    if not digits_as_text(f):
        return None
    one: Callable[[Any], str]
    if kind == "int64":
        one = str
    elif kind == "decimal":
        one = decimal_text
    else:
        return None
    if not array:
        return lambda v: None if v is None else one(v)

    def each(v):
        return None if v is None else [each(x) for x in v] if isinstance(v, (list, tuple)) else one(v)

    return each


_json_plans: dict = {}


def _json_plan(e):
    plan = _json_plans.get(e["path"])
    if plan is None:
        plan = [(name, i, text, js, None if text or i is None else _wire(f)) for f, name, i, text, js in _plan(e)]
        _json_plans[e["path"]] = plan
    return plan


def json_row(e, row):
    """{public name: value} of a row in the REST and GraphQL forms: masks, text overrides, numbers as text."""
    row = _tuple(e, row)
    out = {}
    for name, i, text, js, wire in _json_plan(e):
        if i is None:
            out[name] = MASK
            continue
        v = row[i]
        if wire is not None:
            out[name] = wire(v)
        else:
            out[name] = v if v.__class__ in _BASIC and not text and not js else _value(v, text, js)
    return out


def objects_json(e, fields, rows):
    """The JSON array (bytes) of the rows' objects as REST and GraphQL show them; fields:
    [(output name, served field)], None for every served field under its public name."""
    objects = [json_row(e, r) for r in rows]
    if fields is not None:
        # A field may be shown under several names (GraphQL aliases).
        shown = [(n, f["name"]) for n, f in fields]
        objects = [{n: o[name] for n, name in shown} for o in objects]
    return encode(objects).encode("utf-8")


def number_text(v):
    """The exact text of a number; NaN and the infinities as their names."""
    if isinstance(v, decimal.Decimal):
        if v.is_nan():
            return None, "NaN"
        if v.is_infinite():
            return None, "-Infinity" if v < 0 else "Infinity"
        return str(v), None
    if isinstance(v, float):
        if math.isnan(v):
            return None, "NaN"
        if math.isinf(v):
            return None, "-Infinity" if v < 0 else "Infinity"
        return repr(v), None
    return str(v), None


def _encode(v, out):
    if v is None:
        out.append("null")
    elif v is True:
        out.append("true")
    elif v is False:
        out.append("false")
    elif isinstance(v, int):
        out.append(str(v))
    elif isinstance(v, (float, decimal.Decimal)):
        text, name = number_text(v)
        out.append(text if text is not None else f'"{name}"')
    elif isinstance(v, str):
        out.append(json.dumps(v, ensure_ascii=False))
    elif isinstance(v, dict):
        out.append("{")
        for i, (k, x) in enumerate(v.items()):
            if i:
                out.append(",")
            out.append(json.dumps(str(k), ensure_ascii=False))
            out.append(":")
            _encode(x, out)
        out.append("}")
    elif isinstance(v, (list, tuple)):
        out.append("[")
        for i, x in enumerate(v):
            if i:
                out.append(",")
            _encode(x, out)
        out.append("]")
    else:
        _encode(plain(v), out)


class _NotPlain(Exception):
    pass


def _not_plain(value):
    raise _NotPlain()


def _encode_rows(objects):
    return json.dumps(objects, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")


# Rows of plain values (no Decimal, floats finite) as JSON bytes: python-rapidjson's C encoder where
# the interpreter has it. ValueError for NaN or an infinity.
if rapidjson is None:
    encode_rows = _encode_rows
else:
    _rapid = rapidjson.Encoder(ensure_ascii=False, number_mode=rapidjson.NM_NATIVE)

    def encode_rows(objects):
        return _rapid(objects).encode("utf-8")


def encode(value):
    """JSON text in which every number keeps all its digits and NaN never appears bare."""
    try:
        # The C encoder for the common case; decimals, NaN and the rest take the exact road.
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False, default=_not_plain)
    except (_NotPlain, ValueError):
        out: list[str] = []
        _encode(value, out)
        return "".join(out)


# ---- values in -------------------------------------------------------------------------------


class JsonText(str):
    """A JSON value's text bound for a JSON column: each engine's driver binds it as JSON."""

    __slots__ = ()


_SURROGATE_ESCAPE = re.compile(rb"\\u[dD][89a-fA-F]")


def _no_lone_surrogates(value):
    # A pair is one character once parsed; what is left is a half that no text can hold.
    json.dumps(value, ensure_ascii=False, default=str).encode("utf-8")


# Made once: json.loads given any option makes a decoder and its scanner on every call.
_DECODER = json.JSONDecoder(parse_float=decimal.Decimal, parse_constant=reject_constant)


def parse_json(raw):
    try:
        value = _DECODER.decode(raw.decode("utf-8"))
        if _SURROGATE_ESCAPE.search(raw):
            _no_lone_surrogates(value)
        return value
    except (UnicodeError, ValueError, RecursionError):
        raise ApiError(400, "bad_request", "the body is not JSON") from None


def no_nul(text, what="text"):
    if "\x00" in text:
        raise ApiError(400, "bad_request", f"{what} must not contain NUL characters")
    return text


class OutOfRange(ApiError):
    """A number its column cannot hold."""

    def __init__(self, name):
        super().__init__(400, "out_of_range", f"{name} is out of range")


_INT_TEXT = re.compile(r"^[+-]?\d+$")
# More digits than any 64-bit integer has: refused before the text becomes a number.
_MAX_DIGITS = 20


def coerce(name, kind, value, nullable=True, array=False, from_text=False):
    """A value from a caller, checked and converted for its column; ApiError 400 when it does not fit."""
    if value is None:
        if not nullable:
            raise ApiError(400, "bad_value", f"{name} must not be null")
        return None
    if array:
        if not isinstance(value, list):
            raise ApiError(400, "bad_value", f"{name} must be a list")
        return [coerce(name, kind, v, True, False, from_text) for v in value]
    if isinstance(value, str):
        no_nul(value, name)
    if kind in _INT_RANGES:
        # 64-bit integers travel as text, so text is taken for them wherever it comes from.
        if isinstance(value, str) and (from_text or kind == "int64") and _INT_TEXT.match(value.strip()):
            if len(value.strip().lstrip("+-")) > _MAX_DIGITS:
                raise OutOfRange(name)
            value = int(value)
        elif isinstance(value, decimal.Decimal) and value.is_finite() and value == value.to_integral_value():
            if value.adjusted() >= _MAX_DIGITS:
                raise OutOfRange(name)
            value = int(value)
        if isinstance(value, bool) or not isinstance(value, int):
            raise ApiError(400, "bad_value", f"{name} must be a whole number")
        low, high = _INT_RANGES[kind]
        if not low <= value <= high:
            raise OutOfRange(name)
        return value
    if kind in ("decimal", "float"):
        if isinstance(value, bool):
            raise ApiError(400, "bad_value", f"{name} must be a number")
        try:
            number = decimal.Decimal(value.strip() if isinstance(value, str) else value)
        except (decimal.InvalidOperation, TypeError, ValueError):
            raise ApiError(400, "bad_value", f"{name} must be a number") from None
        if kind == "float":
            as_float = float(number)
            if math.isinf(as_float) and number.is_finite():
                raise OutOfRange(name)
            return as_float
        return number
    if kind == "boolean":
        if isinstance(value, str) and from_text and value.lower() in ("true", "false"):
            return value.lower() == "true"
        if not isinstance(value, bool):
            raise ApiError(400, "bad_value", f"{name} must be true or false")
        return value
    if kind == "json":
        return JsonText(encode(value))
    if kind == "bytes":
        try:
            return base64.b64decode(value, validate=True) if isinstance(value, str) else _bad_bytes(name)
        except (binascii.Error, ValueError):
            _bad_bytes(name)
    if not isinstance(value, str):
        raise ApiError(400, "bad_value", f"{name} must be text")
    return value


def _bad_bytes(name):
    raise ApiError(400, "bad_value", f"{name} must be base64 text")


# Up to 18 ASCII digits: no 64-bit integer's range is passed before the check.
_PLAIN_WHOLE = re.compile(r"[0-9]{1,18}").fullmatch
# The key no row has (empty, so it survives the trip to a worker process unchanged).
NO_ROW: dict = {}


def key_values(e, texts):
    """{column: value} of the key from texts in key order (path parts, request fields); NO_ROW when
    a whole number lies outside its column's range."""
    keys = e["served"]["keys"]
    if not keys or len(texts) != len(keys):
        raise ApiError(404, "not_found", "address a row by every key column")
    try:
        out = {}
        for k, t in zip(keys, texts):
            bounds = _INT_RANGES.get(k["kind"])
            # The common key, a whole number as plain digits or already one, without the general checks.
            if bounds is not None and (t.__class__ is int or (t.__class__ is str and _PLAIN_WHOLE(t))):
                value = int(t)
                if not bounds[0] <= value <= bounds[1]:
                    raise OutOfRange(k["name"])
                out[k["column"]] = value
            else:
                out[k["column"]] = coerce(k["name"], k["kind"], t, False, False, True)
        return out
    except OutOfRange:
        # A number the column cannot hold names no row: the caller hears what any missing key gets.
        return NO_ROW


def writable_values(e, body):
    """{column: value} from a JSON object of public field names."""
    if not isinstance(body, dict) or not body:
        raise ApiError(400, "bad_request", "the body must be a JSON object of fields")
    by_name = {f["name"]: f for f in e["served"]["fields"]}
    values = {}
    for name, value in body.items():
        no_nul(name, "a field name")
        f = by_name.get(name)
        if f is None or f["column"] in e["masked"]:
            raise ApiError(400, "bad_field", f"unknown or read-only field {name}")
        values[f["column"]] = coerce(name, f["kind"], value, f["nullable"], f["array"])
    return values


def whole(name, text, default, low=0):
    if text is None:
        return default
    no_nul(text, name)
    if not _INT_TEXT.match(text.strip()):
        raise ApiError(400, "bad_request", f"{name} must be a whole number")
    if len(text.strip().lstrip("+-")) > _MAX_DIGITS:
        raise ApiError(400, "bad_request", f"{name} is too large")
    value = int(text)
    if value < low:
        raise ApiError(400, "bad_request", f"{name} must be at least {low}")
    return value
