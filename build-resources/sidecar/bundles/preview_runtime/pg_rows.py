"""PostgreSQL rows read as tuples whose values a C JSON encoder writes as the database's own JSON
would: dates and times in its text, timestamps in its JSON form. Cheaper for the database than
row_to_json and string_agg, which cost it several times a plain row."""

import psycopg2.extensions as _ext


def _timestamp(text, cursor):
    """'2024-01-01 10:00:00.5' -> '2024-01-01T10:00:00.5'; 'infinity' stays."""
    if text is None:
        return None
    i = text.find(" ")
    return text if i < 0 else text[:i] + "T" + text[i + 1 :]


def _stamp(text, clock):
    """A timestamp's text with a T before its time of day, the time written by clock; infinities
    and the BC mark stay."""
    i = text.find(" ")
    if i < 0:
        return text
    era = ""
    if text.endswith(" BC"):
        text, era = text[:-3], " BC"
    return text[:i] + "T" + clock(text[i + 1 :]) + era


def _zone_minutes(clock):
    """'10:00:00+02' -> '10:00:00+02:00'."""
    j = max(clock.rfind("+"), clock.rfind("-"))
    return clock + ":00" if j > 0 and len(clock) - j == 3 else clock


def _timestamptz(text, cursor):
    """'2024-01-01 10:00:00+02' -> '2024-01-01T10:00:00+02:00': the JSON form always has the zone's minutes."""
    if text is None:
        return None
    # The usual shape (a four-digit year, a zone of whole hours) in one step: a value a page has on every row.
    if text[-3] in "+-" and text[10:11] == " ":
        return text.replace(" ", "T", 1) + ":00"  # no space before the 11th character
    return _stamp(text, _zone_minutes)


def _casters():
    one = [
        # Dates and times of day: their JSON is their text.
        _ext.new_type((1082, 1083, 1266), "JSON_TEXT", lambda text, cursor: text),
        _ext.new_type((1114,), "JSON_TIMESTAMP", _timestamp),
        _ext.new_type((1184,), "JSON_TIMESTAMPTZ", _timestamptz),
    ]
    return _with_arrays("JSON", one, {1082: one[0], 1083: one[0], 1266: one[0], 1114: one[1], 1184: one[2]})


def _with_arrays(prefix, one, by_oid):
    """The casters with those of the arrays of dates and times of each."""
    arrays = [
        _ext.new_array_type((array,), f"{prefix}_{array}[]", by_oid[element])
        for array, element in ((1182, 1082), (1183, 1083), (1270, 1266), (1115, 1114), (1185, 1184))
    ]
    return one + arrays


CASTERS = _casters()


def _iso_clock(text):
    """'13:20:00.5+01' -> '13:20:00.500000+01:00': a time of day as Python's isoformat writes it."""
    zone = ""
    j = max(text.rfind("+"), text.rfind("-"))
    if j > 0:
        text, zone = text[:j], text[j:]
        if len(zone) == 3:
            zone += ":00"
    k = text.find(".")
    if k > 0:
        text += "000000"[: 7 - len(text) + k]
    return text + zone


def _iso_stamp(text, cursor):
    """A timestamp's text in ISO form, or as the database holds it where no Python datetime can:
    infinities, years before 1 (BC) and after 9999."""
    if text is None:
        return None
    # Whole seconds of a four-digit year, with no zone or one of whole hours, in one step.
    if text[10:11] == " ":
        if len(text) == 19:
            return text[:10] + "T" + text[11:]
        if len(text) == 22 and text[19] in "+-":
            return text[:10] + "T" + text[11:] + ":00"
    return _stamp(text, _iso_clock)


def _iso_times():
    """Casters of dates and times to the ISO text their datetime objects would write, taken from the
    database's text: the driver's own objects cannot hold every value the database does, and would
    only be written out as text again."""
    day = lambda text, cursor: text  # noqa: E731 - ISO already, and BC or infinity as held
    clock = lambda text, cursor: None if text is None else _iso_clock(text)  # noqa: E731
    one = [
        _ext.new_type((1082,), "ISO_DATE", day),
        _ext.new_type((1083, 1266), "ISO_TIME", clock),
        _ext.new_type((1114, 1184), "ISO_TIMESTAMP", _iso_stamp),
    ]
    return _with_arrays("ISO", one, {1082: one[0], 1083: one[1], 1266: one[1], 1114: one[2], 1184: one[2]})


ISO_TIMES = _iso_times()

# Built-in types whose values, as the driver (with CASTERS) gives them, encode to what to_json
# writes: booleans, integers, floats (non-finite ones by name, see finite()), text, dates and times,
# intervals and ranges as text (the runtime's casters), tsvector, uuid; and their arrays. Numeric,
# oid, json, bytea and the rest are written by the database.
_PLAIN = frozenset(
    (16, 18, 19, 20, 21, 23, 25, 700, 701, 1042, 1043, 1082, 1083, 1266, 1114, 1184, 1186, 3614, 2950)
    + (3904, 3906, 3908, 3910, 3912, 3926)
    + (1000, 1002, 1003, 1016, 1005, 1007, 1009, 1021, 1022, 1014, 1015, 1182, 1183, 1270, 1115, 1185, 1187)
    + (3905, 3907, 3909, 3911, 3913, 3927, 3643, 2951)
)
_USER_OID = 16384
# Enums and arrays of enums come as text and lists of text; composites, domains and types with a
# cast to json do not.
USER_TYPES = """
SELECT t.oid, t.typtype = 'e' OR (t.typcategory = 'A' AND el.typtype = 'e') AS plain
FROM pg_type t LEFT JOIN pg_type el ON el.oid = t.typelem WHERE t.oid = ANY(%s)
"""
_user_plain = {}


def unknown_types(oids):
    """The types of the database's own among `oids` not yet read from the catalogue."""
    return [oid for oid in oids if oid >= _USER_OID and oid not in _user_plain]


def learn_types(unknown, found):
    """found: {oid: plain} of the catalogue's rows (USER_TYPES) for `unknown`."""
    for oid in unknown:
        _user_plain[oid] = bool(found.get(oid))


def plain(oid):
    """Whether values of the type, as the driver gives them with CASTERS, encode as the database's
    JSON; types of the database's own must have been learned."""
    return oid in _PLAIN or bool(_user_plain.get(oid))


_NAMES = {float("inf"): "Infinity", float("-inf"): "-Infinity"}


def _finite(v):
    if v.__class__ is float:
        return _NAMES.get(v, "NaN") if v != v or v in _NAMES else v
    if v.__class__ is list:
        return [_finite(x) for x in v]
    return v


def finite(objects):
    """The objects with NaN and the infinities by name, as the database writes them in JSON."""
    return [{k: _finite(v) for k, v in o.items()} for o in objects]
