"""Run inside a generated REST bundle (arguments: its folder, an endpoint's route, the list's query
as JSON): the database's plan of the statement the server runs for that list, as EXPLAIN writes
it, one line a row."""

import json
import os
import runpy
import sys

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
server = runpy.run_path("server.py", run_name="filter_plan_check")
rt = server["rt"]
e = server["ROUTES"][sys.argv[2]]
rt.db.check_database()
filters, sort, order, limit, offset = server["_list"](e, json.loads(sys.argv[3]))
statement, args = rt.DB.sql.rows_read(e, filters, sort, order, limit, offset)
conn = rt.DB.connect()
try:
    with conn.cursor() as cur:
        cur.execute("EXPLAIN " + statement, args)
        for row in cur.fetchall():
            print(" ".join(str(v) for v in row))
finally:
    conn.close()
