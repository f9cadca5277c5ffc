"""Run inside a generated gRPC bundle (argument: its folder): every row of its first endpoint as the
server writes it on the wire, against the same rows built as protobuf messages. Prints one JSON
line: the rows compared and the fields of rows that differ."""

import json
import os
import runpy
import sys

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
server = runpy.run_path("server.py", run_name="grpc_rows_check")
rt = server["rt"]
e = rt.endpoints()[0]
rt.DB.json_as_text()
rows = server["Rows"](server["load_descriptors"]()[1], e)
found = rt.list_rows(e, limit=1000, offset=0)
wire = rows.list_bytes(found)
writers, rows.writers = rows.writers, None
built = rows.list_response.FromString(rows.list_bytes(found))
got = rows.list_response.FromString(wire)


def shown(message, field):
    """A field as a reader sees it: present or not, and its text (NaN equal to NaN)."""
    present = message.HasField(field.name) if field.message_type else None
    return present, repr(getattr(message, field.name))


fields = rows.row_class.DESCRIPTOR.fields
differ = [
    [i, f.name] for i, (a, b) in enumerate(zip(got.items, built.items)) for f in fields if shown(a, f) != shown(b, f)
]
print(
    json.dumps(
        {"rows": len(found), "wire": writers is not None, "differ": differ, "count": [len(got.items), len(built.items)]}
    )
)
