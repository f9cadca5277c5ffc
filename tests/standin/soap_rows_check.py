"""Run inside a generated SOAP bundle (argument: its folder): pages of its first endpoint's rows (all
of them, and each row alone, where most columns are taken whole) as the server writes them, against
the same rows written value by value. Prints one JSON line: the pages compared, those that differ,
and the values of the columns named after the folder as a reader of the answer gets them."""

import asyncio
import json
import os
import runpy
import sys

from lxml import etree

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
server = runpy.run_path("server.py", run_name="soap_rows_check")
rt = server["rt"]
e = rt.endpoints()[0]
rows = asyncio.run(rt.DB.rows(e, limit=1000, offset=0))
fields = server["_plan"](e)


def by_value(page):
    return "".join(
        "<tns:item>" + "".join(write(v) for (_, _, write), v in zip(fields, row)) + "</tns:item>" for row in page
    )


pages = [rows] + [[row] for row in rows]
differ = []
for i, page in enumerate(pages):
    out = []
    server["write_rows"](e, page, out)
    if "".join(out) != by_value(page):
        differ.append(i)

NIL = "{http://www.w3.org/2001/XMLSchema-instance}nil"


def value(element, array):
    if element.get(NIL) == "true":
        return None
    return [value(x, False) for x in element] if array else element.text or ""


items = etree.fromstring(server["_answer"]("List", e, rows)).iter("{*}item")
read = [{x.tag.split("}")[1]: x for x in item} for item in items if item.getparent().tag.endswith("List")]
by_column = {f["column"]: f for f in e["served"]["fields"]}
shown = {c: [value(r[by_column[c]["ident"]], by_column[c]["array"]) for r in read] for c in sys.argv[2:]}
print(json.dumps({"pages": len(pages), "differ": differ, "shown": shown}))
