"""Run inside a generated SOAP bundle (argument: its folder): pages of its first endpoint's rows (all
of them, and each row alone, where most columns are taken whole) as the server writes them, against
the same rows written value by value. Prints one JSON line: the pages compared and those that differ."""

import json
import os
import runpy
import sys

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
server = runpy.run_path("server.py", run_name="soap_rows_check")
rt = server["rt"]
e = rt.endpoints()[0]
rows = rt.list_rows(e, limit=1000, offset=0)
_, fields = server["_plan"](e)


def by_value(page):
    return "".join(
        "<tns:item>" + "".join(write(row[f["column"]]) for f, _, write in fields) + "</tns:item>" for row in page
    )


pages = [rows] + [[row] for row in rows]
differ = []
for i, page in enumerate(pages):
    out = []
    server["write_rows"](e, page, out)
    if "".join(out) != by_value(page):
        differ.append(i)
print(json.dumps({"pages": len(pages), "differ": differ}))
