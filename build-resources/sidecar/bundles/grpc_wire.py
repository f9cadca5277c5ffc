"""Rows of a gRPC bundle's endpoints as the wire bytes of their messages.

A field is a few byte strings joined, written directly from the values: building the messages
through protobuf's classes costs several times as much per field (with Debian's C++ backend, 15 us
a row of the film catalogue against 4.3). A page is written column by column where C's loops can
take a column whole; a field type the writer does not know is built as messages all the same.
"""

import datetime
import decimal
import itertools
import operator
import struct
from typing import Any, Callable

from google.protobuf.descriptor import FieldDescriptor

import preview_runtime as rt


def _text(v):
    if v.__class__ is str:
        return v
    v = rt.plain(v)
    return v if isinstance(v, str) else rt.encode(v)


def _decimal(v):
    # A Decimal's own text is exact and names NaN and the infinities as the documents do. The
    # database's text (what PostgreSQL's rows bring) is the same but below 1e-6, which a Decimal
    # writes with an exponent: text that may be such a number is written as a Decimal would.
    if v.__class__ is not str:
        return str(v)
    return str(decimal.Decimal(v)) if "0.000000" in v[:9] else v


def _json(v):
    return v if v.__class__ is str else rt.encode(v)


_CONVERT = {
    "int16": int,
    "int32": int,
    "int64": int,
    "float": float,
    "boolean": bool,
    "decimal": _decimal,
    "bytes": bytes,
    "json": _json,
}


def _array(v, convert):
    # An absent value is a NULL element; a list inside is the next dimension of the array.
    return {
        "items": [
            {} if x is None else {"array": _array(x, convert)} if x.__class__ is list else {"value": convert(x)}
            for x in v
        ]
    }


# ---- fields on the wire

_VARINTS = [bytes([v]) if v < 0x80 else bytes([v & 0x7F | 0x80, v >> 7]) for v in range(1 << 14)]
_MASK64 = (1 << 64) - 1


def _varint(v):
    if 0 <= v < 16384:
        return _VARINTS[v]
    v &= _MASK64  # a negative number takes ten bytes, as two's complement
    out = bytearray()
    while v > 0x7F:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _tag(number, wire):
    return _varint(number << 3 | wire)


_DOUBLE = struct.Struct("<d").pack
_FD = FieldDescriptor


def _scalar(number, kind, convert, explicit):
    """value -> bytes of one scalar field (b"" for a default value, unless explicit presence writes
    it too); None for a type rows do not have."""
    tag = _tag(number, 2 if kind in (_FD.TYPE_STRING, _FD.TYPE_BYTES) else 1 if kind == _FD.TYPE_DOUBLE else 0)
    if kind in (_FD.TYPE_INT32, _FD.TYPE_INT64):

        def whole(v):
            if v.__class__ is not int:
                v = convert(v)
            if not v and not explicit:
                return b""
            return tag + (_VARINTS[v] if 0 <= v < 16384 else _varint(v))

        return whole
    if kind == _FD.TYPE_BOOL:
        yes, no = tag + b"\x01", tag + b"\x00" if explicit else b""
        return lambda v: yes if convert(v) else no
    if kind == _FD.TYPE_DOUBLE:
        return lambda v: tag + _DOUBLE(convert(v))
    if kind == _FD.TYPE_STRING:
        always = convert is _decimal  # its text too is checked

        def text(v):
            b = (v if v.__class__ is str and not always else convert(v)).encode("utf-8")
            n = len(b)
            if not n and not explicit:
                return b""
            return tag + (_VARINTS[n] if n < 16384 else _varint(n)) + b

        return text
    if kind == _FD.TYPE_BYTES:

        def data(v):
            b = convert(v)
            return tag + _varint(len(b)) + b if b or explicit else b""

        return data
    return None


def _embedded(number, body):
    tag = _tag(number, 2)
    return lambda v: tag + _varint(len(b := body(v))) + b


def _array_writer(array_type, convert):
    """value (a list, lists inside for more dimensions) -> the array message's bytes."""
    element = array_type.fields_by_name["items"].message_type
    value = element.fields_by_name["value"]
    one = _scalar(value.number, value.type, convert, True)
    if one is None:
        return None
    item_tag = _tag(array_type.fields_by_name["items"].number, 2)
    nested_tag = _tag(element.fields_by_name["array"].number, 2)

    def body(v):
        out = []
        for x in v:
            if x is None:
                out.append(item_tag + b"\x00")
                continue
            b = nested_tag + _varint(len(inner := body(x))) + inner if x.__class__ is list else one(x)
            out.append(item_tag + _varint(len(b)) + b)
        return b"".join(out)

    if value.type != _FD.TYPE_STRING or convert is not _text:
        return body
    value_tag = _tag(value.number, 2)
    k = len(value_tag)

    def texts(v):
        # A list of texts (no NULL, no nested list): each item written in one expression.
        if v.__class__ is list:
            try:
                return b"".join(
                    [
                        item_tag + _VARINTS[k + len(n := _VARINTS[len(b)]) + len(b)] + value_tag + n + b
                        for b in map(str.encode, v)
                    ]
                )
            except (TypeError, IndexError):  # a NULL or a list inside; a text too long for the table
                pass
        return body(v)

    return texts


def _field_writer(fd, convert, how):
    """value -> bytes of one field of a row (how: 0 a plain scalar, 1 a wrapper, 2 an array);
    None when its type is not one of those the .proto gives rows."""
    if how == 0:
        return _scalar(fd.number, fd.type, convert, False)
    if fd.type != _FD.TYPE_MESSAGE:
        return None
    if how == 1:
        inner = fd.message_type.fields_by_name.get("value")
        one = inner and _scalar(inner.number, inner.type, convert, False)
        return one and _embedded(fd.number, one)
    body = _array_writer(fd.message_type, convert)
    return body and _embedded(fd.number, body)


def _prefixed(tag, parts):
    """tag + length + part of every part, in C's loops; None when a length takes more than two bytes."""
    lengths = list(map(len, parts))
    if max(lengths) >= 16384:
        return None
    return list(map(b"".join, zip(itertools.repeat(tag), map(_VARINTS.__getitem__, lengths), parts)))


# The conversions that C does for a whole column of one class, as the field's convert would.
_DIRECT_TEXT: dict[tuple, Callable[[Any], str]] = {
    (_text, datetime.datetime): datetime.datetime.isoformat,
    (_text, datetime.date): datetime.date.isoformat,
    (_text, datetime.time): datetime.time.isoformat,
    (_decimal, decimal.Decimal): str,
}


def _column_ints(tag, values, explicit):
    """tag + varint of every value (a whole column of ints), or None for another class or, unless
    explicit, a zero (a default value, not written)."""
    if set(map(type, values)) != {int} or (not explicit and 0 in values):
        return None
    small = min(values) >= 0 and max(values) < 16384
    return list(map(tag.__add__, map(_VARINTS.__getitem__ if small else _varint, values)))


def _column_scalar(number, kind, convert):
    """values -> the bytes of a scalar field for each value of a page's column, converted in C's
    loops, or None when the column has a NULL, a default value or more than C can take whole."""
    if kind in (_FD.TYPE_INT32, _FD.TYPE_INT64):
        tag = _tag(number, 0)
        return lambda values: _column_ints(tag, values, False)
    if kind == _FD.TYPE_STRING:
        tag = _tag(number, 2)

        def texts(values):
            classes = set(map(type, values))
            if classes != {str}:
                if type(None) in classes:
                    return None
                direct = _DIRECT_TEXT.get((convert, classes.pop())) if len(classes) == 1 else None
                values = list(map(direct or convert, values))
            elif convert is _decimal and "0.000000" in "\n".join(values):
                values = list(map(convert, values))
            encoded = list(map(str.encode, values))
            return None if not all(encoded) else _prefixed(tag, encoded)

        return texts
    return None


def _column_array(fd, convert):
    """values -> the bytes of an array field for each value of a page's column: the elements of
    every row's array written together in C's loops, then cut per row; None when an element is a
    list (more dimensions) or of a kind C cannot take whole."""
    array_type = fd.message_type
    element = array_type.fields_by_name["items"].message_type
    value = element.fields_by_name["value"]
    field_tag, item_tag = _tag(fd.number, 2), _tag(array_type.fields_by_name["items"].number, 2)
    null_item = item_tag + b"\x00"  # a NULL element: an item without a value
    if value.type == _FD.TYPE_STRING and convert is _text:
        value_tag = _tag(value.number, 2)

        def elements(flat):
            return _prefixed(value_tag, list(map(str.encode, flat))) if set(map(type, flat)) == {str} else None

    elif value.type in (_FD.TYPE_INT32, _FD.TYPE_INT64):
        value_tag = _tag(value.number, 0)

        def elements(flat):
            return _column_ints(value_tag, flat, True)

    else:
        return None

    def column(values):
        arrays = [() if v is None else v for v in values] if None in values else values
        flat = list(itertools.chain.from_iterable(arrays))
        present = [x for x in flat if x is not None] if None in flat else flat
        items: list = []
        if present:
            parts = elements(present)
            prefixed = None if parts is None else _prefixed(item_tag, parts)
            if prefixed is None:
                return None
            items = prefixed
        if present is not flat:
            rest = iter(items)
            items = [null_item if x is None else next(rest) for x in flat]
        ends = list(itertools.accumulate(map(len, arrays)))
        bodies = list(map(b"".join, map(items.__getitem__, map(slice, [0, *ends[:-1]], ends))))
        fields = _prefixed(field_tag, bodies)
        if fields is None or arrays is values:
            return fields
        return [b"" if v is None else f for v, f in zip(values, fields)]

    return column


def _column_writer(fd, convert, how):
    """The column form of _field_writer."""
    if how == 0:
        scalar = _column_scalar(fd.number, fd.type, convert)
        return scalar and (_deduped(scalar) if fd.type == _FD.TYPE_STRING else scalar)
    if how == 2:
        return _deduped(_column_array(fd, convert), tuple) if fd.type == _FD.TYPE_MESSAGE else None
    inner = fd.message_type.fields_by_name["value"]
    scalar = _column_scalar(inner.number, inner.type, convert)
    if scalar is None:
        return None
    tag = _tag(fd.number, 2)
    wrapped = lambda values: None if (parts := scalar(values)) is None else _prefixed(tag, parts)  # noqa: E731
    return _deduped(wrapped) if inner.type == _FD.TYPE_STRING else wrapped


def _deduped(column, key=None):
    """column(values), writing each distinct value of the page once where a few repeat (enums,
    tags, prices): a text's field costs several times a lookup. key makes a value hashable."""
    if column is None:
        return None

    def write(values):
        keys = values if key is None else [None if v is None else key(v) for v in values]
        try:
            distinct = set(keys)
        except TypeError:  # a nested array
            return column(values)
        if len(distinct) * 4 > len(values):
            return column(values)
        distinct_values = list(distinct)
        written = column(distinct_values)
        if written is None:
            return None
        return list(map(dict(zip(distinct_values, written)).__getitem__, keys))

    return write


class Rows:
    """Rows of one endpoint (tuples of the served fields' values, in their order) as message bytes:
    a page column by column where C's loops can take a column whole, else field by field (and for a
    field type the writer does not know, built as messages from keyword dicts)."""

    def __init__(self, descriptors, e, package):
        model = e["served"]["model"]
        self.e = e
        self.row_class = descriptors.message_class(f"{package}.{model}")
        self.list_response = descriptors.message_class(f"{package}.List{model}Response")
        masked = set(rt.masked(e))
        # (position in a row or None when masked, field name, convert, how)
        self.plan: list[tuple[int | None, str, Any, int]] = []
        for i, f in enumerate(e["served"]["fields"]):
            if f["column"] in masked:
                self.plan.append((None, f["ident"], None, 1 if f["nullable"] else 0))
                continue
            convert = _CONVERT.get(f["kind"], _text)
            self.plan.append((i, f["ident"], convert, 2 if f["array"] else 1 if f["nullable"] else 0))
        self.items_tag = _tag(self.list_response.DESCRIPTOR.fields_by_name["items"].number, 2)
        self.masks, self.writers = self._writers()

    def _writers(self):
        """(bytes of the masked fields, [(position, writer)] of the others), writers None when a
        field has a type the writer does not know."""
        by_name = self.row_class.DESCRIPTOR.fields_by_name
        masks: list[bytes] = []
        writers: list = []
        columns: list = []
        for position, ident, convert, how in self.plan:
            write = _field_writer(by_name[ident], str if position is None else convert, how)
            if write is None:
                return b"", None
            if position is None:
                masks.append(write(rt.MASK))  # the same for every row; fields may come in any order
            else:
                writers.append((position, write))
                columns.append((write, _column_writer(by_name[ident], convert, how)))
        self.columns = columns
        positions = [position for position, _ in writers]
        if positions == list(range(len(self.plan))):
            self.values = None  # every value in its place: a row is its values as they are
        elif len(positions) == 1:
            self.values = lambda row: (row[positions[0]],)
        else:
            self.values = operator.itemgetter(*positions)
        return b"".join(masks), writers

    def fields(self, row):
        out = {}
        for position, ident, convert, how in self.plan:
            if position is None:
                out[ident] = {"value": rt.MASK} if how else rt.MASK
                continue
            v = row[position]
            if v is None:
                continue
            if how == 0:
                out[ident] = convert(v)
            elif how == 1:
                out[ident] = {"value": convert(v)}
            else:
                out[ident] = _array(v, convert)
        return out

    def row_bytes(self, row):
        if self.writers is None:
            return self.row_class(**self.fields(row)).SerializeToString()
        return self.masks + b"".join(
            [b"" if (v := row[position]) is None else write(v) for position, write in self.writers]
        )

    def list_bytes(self, rows):
        if self.writers is None:
            return self.list_response(items=[self.fields(r) for r in rows]).SerializeToString()
        if not rows or not self.writers:
            return b"".join([self.items_tag + _varint(len(b := self.row_bytes(r))) + b for r in rows])
        parts: list = [itertools.repeat(self.masks, len(rows))]
        columns = zip(*(rows if self.values is None else map(self.values, rows)))
        for (write, whole), values in zip(self.columns, columns):
            column = None if whole is None else whole(values)
            parts.append(column or [b"" if v is None else write(v) for v in values])
        messages = list(map(b"".join, zip(*parts)))
        items = _prefixed(self.items_tag, messages)
        return b"".join(items or [self.items_tag + _varint(len(b)) + b for b in messages])
