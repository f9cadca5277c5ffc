"""Run inside a generated gRPC bundle (argument: its folder): pages of its first endpoint's rows (all
of them, and each row alone, where most columns are taken whole) as the server writes them on the
wire, against the same rows built as protobuf messages. Prints one JSON line: the pages compared,
whether the wire writer took them, the (page, row, field) that differ, and the values of the columns
named after the folder as a reader of the wire form gets them (text, lists, null)."""

import asyncio
import json
import os
import runpy
import sys

from google.protobuf.json_format import MessageToDict

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
server = runpy.run_path("server.py", run_name="grpc_rows_check")
import grpc_wire  # noqa: E402  (the bundle's, beside its server)

rt = server["rt"]
e = rt.endpoints()[0]
rows = grpc_wire.Rows(server["load_descriptors"]()[1], e, server["SERVED"]["proto_package"])
rt.db.check_database()
found = asyncio.run(rt.DB.rows(e, limit=1000, offset=0))
fields = rows.row_class.DESCRIPTOR.fields


def shown(message, field):
    """A field as a reader sees it: present or not, and its text (NaN equal to NaN)."""
    present = message.HasField(field.name) if field.message_type else None
    return present, repr(getattr(message, field.name))


pages = [found] + [[row] for row in found]
writers = rows.writers
differ = []
for p, page in enumerate(pages):
    rows.writers = writers
    got = rows.list_response.FromString(rows.list_bytes(page))
    rows.writers = None
    built = rows.list_response.FromString(rows.list_bytes(page))
    if len(got.items) != len(built.items):
        differ.append([p, "count"])
    differ += [
        [p, i, f.name]
        for i, (a, b) in enumerate(zip(got.items, built.items))
        for f in fields
        if shown(a, f) != shown(b, f)
    ]


def value(d, array):
    """A field of MessageToDict as plain data: a wrapper's value, an array's items, absent as None."""
    if d is None or d.__class__ is str:
        return d
    if array:
        return [value(x.get("array"), True) if "array" in x else x.get("value") for x in d.get("items", [])]
    return d.get("value")


rows.writers = writers
read = [
    MessageToDict(m, preserving_proto_field_name=True)
    for m in rows.list_response.FromString(rows.list_bytes(found)).items
]
by_column = {f["column"]: f for f in e["served"]["fields"]}
shown = {c: [value(m.get(by_column[c]["ident"]), by_column[c]["array"]) for m in read] for c in sys.argv[2:]}
print(json.dumps({"pages": len(pages), "wire": writers is not None, "differ": differ, "shown": shown}))
