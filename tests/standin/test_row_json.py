"""Rows of PostgreSQL written by the servers themselves: REST and GraphQL pages read as tuples and
encoded here, whose every value must be what the database's own JSON of the row says (64-bit integers
and decimals as text), for every type, odd values and time zones included; gRPC rows written on the
wire field by field, which must be what protobuf's own messages of the rows are; SOAP pages written
column by column, which must be what writing them value by value gives."""

import importlib.util
import itertools
import json
import os
import subprocess
import sys
import unittest
from http.client import HTTPConnection
from pathlib import Path

from sidecar_client import RESOURCES, StandInCase, bundle_check, bundle_env, http, pg_connect

RUNTIME = RESOURCES / "sidecar" / "bundles" / "preview_runtime"

# (column, type, values of the rows 1..4): NULLs, edges and text that needs escaping.
COLUMNS = [
    ("flag", "boolean", ["true", "false", "NULL", "true"]),
    ("small", "smallint", ["-32768", "32767", "0", "NULL"]),
    ("whole", "integer", ["-2147483648", "2147483647", "0", "NULL"]),
    ("big", "bigint", ["-9223372036854775808", "9223372036854775807", "9007199254740993", "NULL"]),
    ("single", "real", ["1.1", "'NaN'", "'-Infinity'", "3.4e38"]),
    ("double", "double precision", ["0.1", "'Infinity'", "1e20", "-0.0"]),
    ("exact", "numeric", ["'NaN'", "12345678901234567890.123456789012345678", "1e-24", "'-Infinity'"]),
    ("words", "text", ["E'quote \" back \\\\ slash / tab \\t nl \\n bell \\x07'", "'é ☃ 😀'", "''", "NULL"]),
    ("short", "varchar(10)", ["'ab'", "NULL", "'0123456789'", "' '"]),
    ("padded", "char(4)", ["'a'", "NULL", "'abcd'", "''"]),
    ("day", "date", ["'2024-02-29'", "'0044-03-15 BC'", "'infinity'", "'-infinity'"]),
    ("clock", "time", ["'00:00:00'", "'23:59:59.999999'", "'12:30:00.5'", "NULL"]),
    ("clock_tz", "timetz", ["'12:00:00+05:30'", "'00:00:01-08'", "NULL", "'10:00:00.25+00'"]),
    (
        "moment",
        "timestamp",
        ["'2024-01-01 00:00:00'", "'2024-06-30 12:34:56.789'", "'0001-01-01 00:00:00 BC'", "'infinity'"],
    ),
    (
        "stamp",
        "timestamptz",
        # Amsterdam: +01:00 and +02:00 now, +00:20 in 1938, +00:19:32 before 1937.
        ["'2024-01-01 00:00:00+00'", "'1938-07-01 12:00:00.5+00'", "'1900-01-01 00:00:00+00'", "'-infinity'"],
    ),
    ("span", "interval", ["'1 mon 2 days 03:04:05'", "'-1 year'", "'00:00:00.001'", "NULL"]),
    ("nums", "int4range", ["'[1,10)'", "'empty'", "'(,5]'", "NULL"]),
    ("period", "tstzrange", ["'[2024-01-01 00:00+00,2024-02-01 00:00+00)'", "NULL", "'empty'", "'(,)'"]),
    ("doc", "tsvector", ["to_tsvector('english', 'The quick brown foxes')", "''", "NULL", "'a:1 b:2'"]),
    (
        "ident",
        "uuid",
        ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "NULL", "'00000000-0000-0000-0000-000000000000'", "NULL"],
    ),
    ("mood", "standin.feeling", ["'calm'", "'odd one'", "NULL", "'calm'"]),
    ("tags", "text[]", ["ARRAY['a', NULL, 'b \"c\"', '']", "'{}'", "NULL", "ARRAY[NULL]::text[]"]),
    ("grid", "integer[]", ["'{{1,2},{3,NULL}}'", "'[0:1]={7,8}'", "'{}'", "NULL"]),
    ("bigs", "bigint[]", ["ARRAY[9223372036854775807, NULL]", "'{}'", "NULL", "'{1}'"]),
    ("ratios", "double precision[]", ["ARRAY['NaN', 1.5, NULL, '-Infinity']::float8[]", "'{}'", "NULL", "'{0.1}'"]),
    ("amounts", "numeric[]", ["ARRAY[1.10, NULL, 'NaN']::numeric[]", "NULL", "'{}'", "'{1e30}'"]),
    (
        "stamps",
        "timestamptz[]",
        ["ARRAY['2024-05-01 10:00:00.123+00', NULL]::timestamptz[]", "'{}'", "NULL", "'{infinity}'"],
    ),
    ("days", "date[]", ["ARRAY['2024-01-02'::date, NULL]", "NULL", "'{}'", "'{-infinity}'"]),
    ("notes", "text[]", ["ARRAY['a < b & c', '', 'é ☃']", "ARRAY['x']", "'{}'", "NULL"]),
    ("moods", "standin.feeling[]", ["ARRAY['calm', NULL]::standin.feeling[]", "'{}'", "NULL", "'{odd one}'"]),
    ("spans", "interval[]", ["ARRAY['1 day'::interval, NULL]", "NULL", "'{}'", "'{-00:00:01}'"]),
]
FIXTURE = f"""
ALTER DATABASE {{database}} SET timezone = 'Europe/Amsterdam';
CREATE TYPE standin.feeling AS ENUM ('calm', 'odd one');
CREATE TABLE standin.rowkinds (id integer PRIMARY KEY, {", ".join(f"{c} {t}" for c, t, _ in COLUMNS)});
INSERT INTO standin.rowkinds VALUES {
    ", ".join(f"({n + 1}, {', '.join(v[n] for _, _, v in COLUMNS)})" for n in range(4))
};
"""
# Dates and times of rows 1..4 as gRPC and SOAP readers get them: ISO text, and what no Python
# datetime holds (BC, infinities, 24:00) as the database holds it, never a stand-in date.
ISO_TIMES = {
    "day": ["2024-02-29", "0044-03-15 BC", "infinity", "-infinity"],
    "clock": ["00:00:00", "23:59:59.999999", "12:30:00.500000", None],
    "clock_tz": ["12:00:00+05:30", "00:00:01-08:00", None, "10:00:00.250000+00:00"],
    "moment": ["2024-01-01T00:00:00", "2024-06-30T12:34:56.789000", "0001-01-01T00:00:00 BC", "infinity"],
    "stamp": [
        "2024-01-01T01:00:00+01:00",
        "1938-07-01T13:20:00.500000+01:20",
        "1900-01-01T00:19:32+00:19:32",
        "-infinity",
    ],
    "stamps": [["2024-05-01T12:00:00.123000+02:00", None], [], None, ["infinity"]],
    "days": [["2024-01-02", None], None, [], ["-infinity"]],
}
# Those values and arrays of text, with and without NULLs and text to escape.
SHOWN = dict(
    ISO_TIMES,
    notes=[["a < b & c", "", "é ☃"], ["x"], [], None],
    moods=[["calm", None], [], None, ["odd one"]],
)
# The API's form of each column: 64-bit integers and decimals as the text of their digits.
AS_TEXT = {"big": "big::text", "exact": "exact::text", "bigs": "bigs::text[]", "amounts": "amounts::text[]"}
SELECTION = ", ".join(f"{AS_TEXT[c]} AS {c}" if c in AS_TEXT else c for c in ["id"] + [c for c, _, _ in COLUMNS])


class RowJson(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        conn = pg_connect(cls.database)
        with conn.cursor() as cur:
            cur.execute(FIXTURE.replace("{database}", cls.database))
        conn.close()
        # A new connection, which takes the database's time zone as the servers' do.
        conn = pg_connect(cls.database)
        with conn.cursor() as cur:
            cur.execute(
                f"SELECT id, row_to_json(r)::text FROM (SELECT {SELECTION} FROM standin.rowkinds) r ORDER BY id"
            )
            cls.expected = {n: json.loads(text) for n, text in cur.fetchall()}
        conn.close()
        cls.ports, cls.names = {}, {}
        for style in ("rest", "graphql"):
            gen = cls.generate(style, ["rowkinds"], bundle_name=f"rows_{style}")
            config = json.loads(Path(gen["source_path"], "api_config.json").read_text(encoding="utf-8"))
            served = config["endpoints"][0]["served"]
            cls.names[style] = {f["column"]: f["name" if style == "rest" else "ident"] for f in served["fields"]}
            cls.by_key = served.get("graphql_by_key")
            cls.ports[style] = cls.start(gen)["port"]

    def test_grpc_rows_on_the_wire_are_the_messages(self):
        # The server writes the wire form itself; protobuf's own messages of the same rows are the judge.
        gen = self.generate(
            "grpc",
            ["rowkinds"],
            bundle_name="rows_grpc",
            abac_policy={"rules": [], "masks_by_table": {"rowkinds": ["words", "padded", "tags"]}},
        )
        found = self.check("grpc_rows_check.py", gen, ["exact", "amounts"])
        shown = found.pop("shown")
        # Decimals as a Decimal writes them, whichever form the driver gave them in.
        numbers = {
            "exact": ["NaN", "12345678901234567890.123456789012345678", "1E-24", "-Infinity"],
            "amounts": [["1.10", None, "NaN"], None, [], ["1000000000000000000000000000000"]],
        }
        self.assertEqual(shown, dict(SHOWN, **numbers))
        self.assertEqual(found, {"pages": 5, "wire": True, "differ": []})

    def test_soap_pages_written_column_by_column_are_those_written_value_by_value(self):
        gen = self.generate(
            "soap",
            ["rowkinds"],
            bundle_name="rows_soap",
            abac_policy={"rules": [], "masks_by_table": {"rowkinds": ["padded"]}},
        )
        found = self.check("soap_rows_check.py", gen)
        self.assertEqual(found.pop("shown"), SHOWN)
        self.assertEqual(found, {"pages": 5, "differ": []})

    def check(self, script, gen, more=()):
        """The JSON line a check script prints, run in the generated bundle, showing the columns of
        SHOWN and `more`."""
        return bundle_check(script, gen["source_path"], self.db, [*SHOWN, *more])

    def last_statements(self):
        """The statements the preview servers' connections ran last."""
        conn = pg_connect(self.database)
        with conn.cursor() as cur:
            cur.execute(
                "SELECT query FROM pg_stat_activity WHERE datname = %s AND application_name = 'corvane-preview'",
                (self.database,),
            )
            statements = [q for (q,) in cur.fetchall()]
        conn.close()
        return statements

    def assert_rows(self, rows, style):
        names = self.names[style]
        self.assertEqual(len(rows), 4)
        for row in rows:
            expected = self.expected[int(row[names["id"]])]
            for column in expected:
                with self.subTest(style=style, id=row[names["id"]], column=column):
                    self.assertEqual(row[names[column]], expected[column])

    def test_the_database_writes_none_of_it(self):
        # Every type of the table has a plain JSON form: the server writes the rows' JSON itself (no
        # JSON function of the database), and a page is read through a statement prepared once.
        conn = HTTPConnection("127.0.0.1", self.ports["rest"], timeout=30)
        try:
            for path in ("/api/rowkinds?per_page=10", "/api/rowkinds/2") * 2:
                conn.request("GET", path)
                answer = conn.getresponse()
                self.assertEqual((answer.status, len(answer.read()) > 0), (200, True))
        finally:
            conn.close()
        statements = [s for s in self.last_statements() if s.startswith("EXECUTE")]
        self.assertTrue(statements, self.last_statements())
        gen = self.generate("rest", ["rowkinds"], bundle_name="rows_rest_road")
        check = (
            "import json, preview_runtime as rt; rt.db.check_database(); e = rt.endpoints()[0];"
            "print(json.dumps([rt.DB.writes_json(e), rt.DB.writes_json(e, [('x', e['served']['fields'][3])])]))"
        )
        run = subprocess.run(
            [sys.executable, "-c", check],
            cwd=gen["source_path"],
            capture_output=True,
            text=True,
            env=dict(os.environ, **bundle_env(self.db)),
            timeout=120,
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout), [True, True])

    def test_decimals_stay_text_on_pages_the_database_writes(self):
        # A point has no plain JSON form, so the database writes these pages: its JSON of a decimal
        # is a number unless the statement reads it as text.
        conn = pg_connect(self.database)
        with conn.cursor() as cur:
            cur.execute(
                "CREATE TABLE standin.priced (id integer PRIMARY KEY, price numeric, prices numeric[], spot point);"
                "INSERT INTO standin.priced VALUES (1, 12.50, ARRAY[1.10, NULL, 'NaN'], '(1,2)')"
            )
        conn.close()
        expected = {"price": "12.50", "prices": ["1.10", None, "NaN"], "spot": "(1,2)"}
        for style in ("rest", "graphql"):
            gen = self.generate(style, ["priced"], bundle_name=f"priced_{style}")
            port = self.start(gen)["port"]
            if style == "rest":
                answers = [json.loads(http(port, "GET", path)[2]) for path in ("/api/priced", "/api/priced/1")]
                rows = [answers[0]["items"][0], answers[1]]
            else:
                config = json.loads(Path(gen["source_path"], "api_config.json").read_text(encoding="utf-8"))
                served = config["endpoints"][0]["served"]
                shown = "{ price prices spot }"
                query = f"{{ {served['graphql_list']}(limit: 5) {shown} {served['graphql_by_key']}(id: 1) {shown} }}"
                body = json.dumps({"query": query}).encode()
                data = json.loads(http(port, "POST", "/graphql", body, {"content-type": "application/json"})[2])
                rows = [data["data"][served["graphql_list"]][0], data["data"][served["graphql_by_key"]]]
            for row in rows:
                with self.subTest(style=style):
                    self.assertEqual({k: row[k] for k in expected}, expected)

    def test_timestamptz_of_every_shape_is_the_databases_json(self):
        # The casters take a fast road for the usual shapes: every other one must still come out as
        # the database (or, for gRPC and SOAP, Python) writes it, in zones of whole hours, of minutes
        # and of seconds.
        spec = importlib.util.spec_from_file_location("pg_rows", RUNTIME / "pg_rows.py")
        pg_rows = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(pg_rows)
        values = ["2024-01-01 10:00:00", "2024-06-30 12:34:56.789", "1938-07-01 12:00:00.5", "0044-03-15 10:00:00 BC"]
        values += ["1900-01-01 00:00:00", "2024-07-01 10:00:00.25", "12024-01-01 10:00:00", "infinity", "-infinity"]
        conn = pg_connect(self.database)
        with conn.cursor() as cur:
            for zone in ("UTC", "Europe/Amsterdam", "Asia/Kolkata", "America/St_Johns", "Pacific/Kiritimati"):
                cur.execute("SELECT set_config('timezone', %s, false)", [zone])
                for value, stamp in itertools.product(values, ("timestamptz", "timestamp")):
                    with self.subTest(zone=zone, value=value, type=stamp):
                        cur.execute(f"SELECT v::text, to_json(v) #>> '{{}}' FROM (SELECT %s::{stamp} AS v) t", [value])
                        text, expected = cur.fetchone()
                        if stamp == "timestamptz":
                            self.assertEqual(pg_rows._timestamptz(text, None), expected)
                        # gRPC's and SOAP's form: Python's own where a datetime holds the value.
                        iso = pg_rows._stamp(text, pg_rows._iso_clock)
                        if text[4:5] == "-" and not text.endswith(" BC"):
                            cur.execute(f"SELECT %s::{stamp}", [value])
                            iso = cur.fetchone()[0].isoformat()
                        self.assertEqual(pg_rows._iso_stamp(text, None), iso)
        conn.close()

    def test_rest_values_are_the_databases_json(self):
        status, _, raw = http(self.ports["rest"], "GET", "/api/rowkinds?per_page=10&sort=id")
        self.assertEqual(status, 200, raw)
        page = json.loads(raw)
        self.assertEqual(page["count"], 4)
        self.assert_rows(page["items"], "rest")
        rows = []
        for n in range(1, 5):
            status, _, raw = http(self.ports["rest"], "GET", f"/api/rowkinds/{n}")
            self.assertEqual(status, 200, raw)
            rows.append(json.loads(raw))
        self.assert_rows(rows, "rest")
        self.assertEqual(http(self.ports["rest"], "GET", "/api/rowkinds/5")[0], 404)

    def test_graphql_values_are_the_databases_json(self):
        names = self.names["graphql"]
        fields = " ".join(names.values())
        by_key = " ".join(f"k{n}: {self.by_key}({names['id']}: {n}) {{ {fields} }}" for n in range(1, 5))
        query = f"{{ rowkinds(limit: 10) {{ {fields} }} {by_key} none: {self.by_key}({names['id']}: 5) {{ {names['id']} }} }}"
        status, _, raw = http(
            self.ports["graphql"],
            "POST",
            "/graphql",
            json.dumps({"query": query}),
            {"content-type": "application/json"},
        )
        self.assertEqual(status, 200, raw)
        data = json.loads(raw)["data"]
        self.assert_rows(data["rowkinds"], "graphql")
        self.assert_rows([data[f"k{n}"] for n in range(1, 5)], "graphql")
        self.assertIsNone(data["none"])


if __name__ == "__main__":
    unittest.main()
