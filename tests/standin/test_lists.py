"""Lists as callers page and filter them, through the real sidecar against the scratch PostgreSQL
and MariaDB: the pages of any order hold each row once in every style that pages, a table without
a key and a view included; a filter takes a value in the form the API serves it, compares in the
column's own type (so an index of the column serves it) and refuses a value of another form, and
each filter is documented in that form; a geometry is its WKT in every style and in the documents."""

import json
import os
import subprocess
import sys
import unittest
from pathlib import Path
from urllib.parse import quote, urlencode

from sidecar_client import (
    RESOURCES,
    Sidecar,
    bundle_env,
    http,
    mysql_database,
    mysql_settings,
    pg_connect,
    pg_settings,
    scratch_database,
)

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402
from lxml import etree  # noqa: E402

HERE = Path(__file__).resolve().parent
ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/"
ROWS = 3000
# Two page sizes that cut the groups of ties in different places; 1000 is the most a page holds.
PAGE_SIZES = (97, 1000)
PAGING_STYLES = ("rest", "graphql", "grpc", "soap")

# The rows of "ties": few distinct values of grp and label, so a sort on either is mostly ties.
PG_TIES = f"""
CREATE SCHEMA lists;
CREATE TABLE lists.ties (id int PRIMARY KEY, grp int NOT NULL, label text);
-- Stored out of key order, so the order rows are read in is not the key's.
INSERT INTO lists.ties SELECT g, g % 7, 'row ' || (g % 13) FROM generate_series(1, {ROWS}) g ORDER BY g % 11, g DESC;
CREATE VIEW lists.ties_view AS SELECT id, grp, label FROM lists.ties;
"""
MYSQL_TIES = f"""
CREATE TABLE ties (id int PRIMARY KEY, grp int NOT NULL, label varchar(20));
INSERT INTO ties SELECT seq, seq % 7, CONCAT('row ', seq % 13) FROM seq_1_to_{ROWS};
CREATE VIEW ties_view AS SELECT id, grp, label FROM ties;
"""


class Engine:
    """A scratch database of one engine: its settings, its schema and a connection of the test's own."""

    def __init__(self, case, prefix, pg_sql, mysql_sql):
        if case.engine == "postgres":
            settings = pg_settings()
            if settings is None:
                raise unittest.SkipTest("CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
            name = scratch_database(case, prefix, pg_sql)
            self.db, self.schema = dict(settings, database=name), "lists"
            self.conn = pg_connect(name)
            self.quote = lambda c: '"' + c + '"'
            self.table = lambda t: f"lists.{t}"
        else:
            name = mysql_database(case, prefix, mysql_sql)
            settings = mysql_settings()
            self.db, self.schema = dict(settings, database=name), name
            import pymysql

            self.conn = pymysql.connect(
                host=settings["host"],
                port=int(settings["port"]),
                user=settings["username"],
                password=settings["password"],
                database=name,
                autocommit=True,
            )
            self.quote = lambda c: "`" + c + "`"
            self.table = lambda t: t
        case.addClassCleanup(self.conn.close)

    def rows(self, sql, args=None):
        with self.conn.cursor() as cur:
            cur.execute(sql, args)
            return [tuple(r) for r in cur.fetchall()]


def connect_sidecar(case, engine):
    case.sc = Sidecar()
    case.addClassCleanup(case.sc.close)
    case.sc.call("db.connect", {"database_type": case.engine, "connection_params": engine.db})


def generate(case, style, tables, bundle, **extra):
    params = {"api_type": style, "table_names": tables, "schemas": [case.data.schema] * len(tables)}
    params.update(extra, bundle_name=bundle)
    return case.sc.call("gen.generate", params)


def serve(case, gen):
    started = case.sc.call(
        "servers.start",
        {
            "table_name": gen["tables"][0],
            "api_type": gen["api_type"],
            "generation_id": gen["generation_id"],
            "db_config": case.data.db,
            "display_name": None,
        },
    )
    case.addClassCleanup(case.sc.call, "servers.stop", {"generation_id": gen["generation_id"]})
    return started["port"]


def mcp_preview(case, gen, bundle):
    preview = case.sc.call(
        "mcp.preview_start",
        {
            "bundle_dir": gen["source_path"],
            "bundle_name": bundle,
            "db_password": case.data.db["password"],
            "role": None,
        },
    )["preview_id"]
    case.addClassCleanup(case.sc.call, "mcp.preview_stop", {"preview_id": preview})
    return preview


def rest_json(port, path):
    status, _, raw = http(port, "GET", path)
    return status, json.loads(raw)


def graphql_data(port, query):
    body = json.dumps({"query": query})
    status, _, raw = http(port, "POST", "/graphql", body, {"content-type": "application/json"})
    answer = json.loads(raw)
    assert status == 200 and not answer.get("errors"), raw[:500]
    return answer["data"]


def soap_items(port, namespace, operation, children):
    inner = "".join(f"<t:{k}>{v}</t:{k}>" for k, v in children.items())
    envelope = (
        f'<?xml version="1.0"?><soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="{namespace}">'
        f"<soap:Body><t:{operation}>{inner}</t:{operation}></soap:Body></soap:Envelope>"
    )
    status, _, raw = http(port, "POST", "/soap", envelope, {"content-type": "text/xml"})
    assert status == 200, raw[:500]
    ns = "{" + namespace + "}"
    return [
        {child.tag[len(ns) :]: child.text for child in item}
        for item in etree.fromstring(raw).iter(f"{ns}item")
        if item.getparent().tag.endswith(f"{operation}Response")
    ]


class Grpc:
    """A reflection client of one gRPC preview: a method's rows as JSON objects."""

    def __init__(self, port, service):
        self.channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        self.service = service
        self.descriptors = grpc_runtime.ReflectionClient(self.channel).descriptors([service])

    def call(self, method, request):
        m = self.descriptors.service(self.service).methods_by_name[method]
        inp = self.descriptors.message_class(m.input_type.full_name)
        out = self.descriptors.message_class(m.output_type.full_name)
        call = self.channel.unary_unary(f"/{self.service}/{method}", inp.SerializeToString, out.FromString)
        return grpc_runtime.to_json(call(inp(**request), timeout=60))

    def close(self):
        self.channel.close()


def wrapped(value):
    """A gRPC field as MessageToDict writes it: a wrapper's value, or the value."""
    return value.get("value") if isinstance(value, dict) else value


# ---- every page of every order holds each row once --------------------------------------------


class TotalOrderCases:
    """A sort with ties, and a view without a key, paged in every style."""

    engine = None

    @classmethod
    def setUpClass(cls):
        cls.data = Engine(cls, "lists_order", PG_TIES, MYSQL_TIES)
        connect_sidecar(cls, cls.data)
        cls.ports, cls.grpc = {}, None
        for style in PAGING_STYLES + ("mcp",):
            gen = generate(cls, style, ["ties", "ties_view"], "lists")
            if style == "mcp":
                cls.mcp = mcp_preview(cls, gen, "lists")
            else:
                cls.ports[style] = serve(cls, gen)
        cls.grpc = Grpc(cls.ports["grpc"], "lists.ListsService")
        cls.addClassCleanup(cls.grpc.close)
        cls.ids = sorted(r[0] for r in cls.data.rows(f"SELECT id FROM {cls.data.table('ties')}"))

    def page(self, style, table, limit, offset, sort=None, order="asc"):
        """The ids of one page as the style serves it."""
        if style == "rest":
            query = {"limit": limit, "offset": offset}
            if sort:
                query.update(sort=sort, order=order)
            status, body = rest_json(self.ports["rest"], f"/api/{table}?{urlencode(query)}")
            self.assertEqual(status, 200, body)
            return [r["id"] for r in body["items"]]
        if style == "graphql":
            data = graphql_data(self.ports["graphql"], f"{{ {table}(limit: {limit}, offset: {offset}) {{ id }} }}")
            return [r["id"] for r in data[table]]
        model = "Ties" if table == "ties" else "TiesView"
        if style == "grpc":
            rows = self.grpc.call(f"List{model}", {"limit": limit, "offset": offset}).get("items", [])
            return [wrapped(r["id"]) for r in rows]
        items = soap_items(self.ports["soap"], "urn:corvane:lists", f"List{model}", {"limit": limit, "offset": offset})
        return [int(r["id"]) for r in items]

    def walk(self, style, table, size, sort=None, order="asc"):
        seen, offset = [], 0
        while True:
            ids = self.page(style, table, size, offset, sort, order)
            seen += ids
            if len(ids) < size:
                return seen
            offset += size

    def test_the_pages_of_every_order_hold_each_row_once_in_every_style(self):
        orders = [(None, "asc")] + [(c, o) for c in ("grp", "label") for o in ("asc", "desc")]
        for table in ("ties", "ties_view"):
            for style in PAGING_STYLES:
                # Only REST lists take a sort.
                for sort, order in orders if style == "rest" else orders[:1]:
                    for size in PAGE_SIZES:
                        with self.subTest(table=table, style=style, sort=sort, order=order, size=size):
                            seen = self.walk(style, table, size, sort, order)
                            self.assertEqual(len(seen), len(set(seen)), "a row on two pages")
                            self.assertEqual(sorted(seen), self.ids)

    def test_a_sort_keeps_its_order_and_its_ties_follow_the_key(self):
        for table in ("ties", "ties_view"):
            for order in ("asc", "desc"):
                with self.subTest(table=table, order=order):
                    seen = self.walk("rest", table, 1000, "grp", order)
                    want = sorted(self.ids, key=lambda i: (i % 7, i), reverse=order == "desc")
                    self.assertEqual(seen, want)

    def test_an_mcp_search_answers_the_first_rows_of_the_same_order(self):
        for table in ("ties", "ties_view"):
            with self.subTest(table=table):
                message = {
                    "jsonrpc": "2.0",
                    "id": 1,
                    "method": "tools/call",
                    "params": {"name": f"search_{table}", "arguments": {"limit": 1000}},
                }
                answer = self.sc.call("mcp.preview_send", {"preview_id": self.mcp, "message": message})
                ids = [r["id"] for r in json.loads(answer["response"]["result"]["content"][0]["text"])]
                self.assertEqual(ids, self.walk("rest", table, 1000)[:1000])


class PostgresTotalOrder(TotalOrderCases, unittest.TestCase):
    engine = "postgres"


class MariaDbTotalOrder(TotalOrderCases, unittest.TestCase):
    engine = "mysql"


# ---- filters in the form the API serves ------------------------------------------------------

PG_TYPED = """
CREATE SCHEMA lists;
CREATE TYPE lists.mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE lists.typed (
  id int PRIMARY KEY, day date, at_time time, local_at timestamp, at timestamptz, ok boolean,
  price numeric(10, 2), n integer, doc jsonb, mood lists.mood, uid uuid, label text
);
INSERT INTO lists.typed VALUES
  (1, '2006-02-15', '05:03:42', '2006-02-15 05:03:42', '2024-01-02 03:04:05+00', true, 10.50, 7,
   '{"k": 1}', 'ok', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'x'),
  (2, '2006-02-16', '05:03:42.5', '2006-02-15 05:03:42.25', '2024-01-02 05:04:05+02', false, 7.00, 7,
   '{"k": [1, 2.50]}', 'happy', '00000000-0000-0000-0000-000000000001', 'x y'),
  (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (4, '2006-02-15', '05:03:42', '2006-02-15 05:03:42', '2024-01-02 03:04:05.5+00', true, 10.5, -7,
   '{"k": 1.0}', 'ok', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', '');
CREATE TABLE lists.stamps (id int PRIMARY KEY, at timestamptz NOT NULL, n integer NOT NULL);
INSERT INTO lists.stamps SELECT g, '2024-01-01 00:00:00+00'::timestamptz + g * interval '1 minute', g
  FROM generate_series(1, 20000) g;
CREATE INDEX stamps_at ON lists.stamps (at);
CREATE INDEX stamps_n ON lists.stamps (n);
ANALYZE lists.stamps;
CREATE TABLE lists.shapes (id serial PRIMARY KEY, spot point, area box);
INSERT INTO lists.shapes (spot, area) VALUES ('(1,2)', '(1,1),(0,0)');
"""
MYSQL_TYPED = """
CREATE TABLE typed (
  id int PRIMARY KEY, day date, at_time time, local_at datetime(2), at timestamp(2) NULL, ok tinyint(1),
  price decimal(10, 2), n int, doc json, mood enum('sad', 'ok', 'happy'), tags set('b', 'a', 'c'),
  uid uuid, label varchar(20)
);
INSERT INTO typed VALUES
  (1, '2006-02-15', '05:03:42', '2006-02-15 05:03:42', '2024-01-02 03:04:05', 1, 10.50, 7,
   '{"k": 1}', 'ok', 'a,c', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'x'),
  (2, '2006-02-16', '-05:03:42.5', '2006-02-15 05:03:42.25', '2024-01-02 05:04:05', 0, 7.00, 7,
   '{"k": [1, 2.50]}', 'happy', 'b', '00000000-0000-0000-0000-000000000001', 'x y'),
  (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (4, '2006-02-15', '05:03:42', '2006-02-15 05:03:42', '2024-01-02 03:04:05', 1, 10.5, -7,
   '{"k": 1.0}', 'ok', 'c,a', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '');
CREATE TABLE stamps (id int PRIMARY KEY, at datetime NOT NULL, n int NOT NULL, KEY stamps_at (at), KEY stamps_n (n));
INSERT INTO stamps SELECT seq, '2024-01-01 00:00:00' + INTERVAL seq MINUTE, seq FROM seq_1_to_20000;
ANALYZE TABLE stamps;
"""


def as_filter(value):
    """A served value as a query parameter's text: a string as it is, anything else its JSON."""
    return value if isinstance(value, str) else json.dumps(value)


class FilterCases:
    """`columns`: the filterable columns of "typed"; `equal`: the database's own typed equality."""

    engine = None
    columns = ()
    # (column, a text of another spelling, the ids whose value it equals)
    by_value = ()
    # (column, a text of the wrong form, words of the form the 400 names)
    wrong = ()

    @classmethod
    def setUpClass(cls):
        cls.data = Engine(cls, "lists_filters", PG_TYPED, MYSQL_TYPED)
        connect_sidecar(cls, cls.data)
        cls.gen = generate(cls, "rest", ["typed", "stamps"], "filters")
        cls.port = serve(cls, cls.gen)

    def equal(self, column):
        return f"{self.data.quote(column)} = (SELECT {self.data.quote(column)} FROM {self.data.table('typed')} WHERE id = %s)"

    def served_rows(self):
        status, body = rest_json(self.port, "/api/typed?per_page=100")
        self.assertEqual(status, 200, body)
        return body["items"]

    def filtered(self, column, text):
        status, body = rest_json(self.port, f"/api/typed?{column}={quote(text, safe='')}&per_page=100")
        return status, body if status != 200 else sorted(r["id"] for r in body["items"])

    def test_a_value_as_served_matches_the_rows_the_database_finds_equal(self):
        for row in self.served_rows():
            for column in self.columns:
                if row[column] is None:
                    continue
                text = as_filter(row[column])
                with self.subTest(column=column, value=text):
                    want = sorted(
                        r[0]
                        for r in self.data.rows(
                            f"SELECT id FROM {self.data.table('typed')} WHERE {self.equal(column)}", [row["id"]]
                        )
                    )
                    self.assertIn(row["id"], want)
                    self.assertEqual(self.filtered(column, text), (200, want))

    def test_numbers_json_and_instants_compare_by_value(self):
        for column, text, ids in self.by_value:
            with self.subTest(column=column, value=text):
                self.assertEqual(self.filtered(column, text), (200, ids))

    def test_a_value_of_another_form_is_refused_naming_the_column_and_its_form(self):
        for column, text, words in self.wrong:
            with self.subTest(column=column, value=text):
                status, body = self.filtered(column, text)
                self.assertEqual((status, body["error"]["code"]), (400, "bad_filter"), body)
                self.assertIn(column, body["error"]["message"])
                self.assertIn(words, body["error"]["message"])

    def test_the_document_states_each_filters_form(self):
        gen = generate(
            self,
            "rest",
            ["typed"],
            "documented",
            field_mapping_by_table={"typed": {"filterable_columns": list(self.columns), "mandatory_filters": []}},
        )
        doc = json.loads((Path(gen["source_path"]) / "openapi.json").read_text(encoding="utf-8"))
        params = {p["name"]: p["schema"] for p in doc["paths"]["/api/typed"]["get"]["parameters"]}
        for column, schema in self.documented.items():
            with self.subTest(column=column):
                self.assertEqual({k: params[column].get(k) for k in schema}, schema)

    def test_an_index_of_the_column_serves_the_filter(self):
        status, body = rest_json(self.port, "/api/stamps/777")
        self.assertEqual(status, 200, body)
        for column, index in (("at", "stamps_at"), ("n", "stamps_n")):
            with self.subTest(column=column):
                plan = self.plan("stamps", {column: as_filter(body[column])})
                self.assertIn(index, plan, plan)
                status, page = rest_json(self.port, f"/api/stamps?{column}={quote(as_filter(body[column]))}")
                self.assertEqual([r["id"] for r in page["items"]], [777])

    def plan(self, table, query):
        """The database's plan of the statement the REST server runs for a list with `query`."""
        check = subprocess.run(
            [sys.executable, str(HERE / "filter_plan_check.py"), self.gen["source_path"], table, json.dumps(query)],
            env=dict(os.environ, CORVANE_DB_ENGINE=self.engine, **bundle_env(self.data.db)),
            capture_output=True,
            text=True,
            timeout=120,
        )
        self.assertEqual(check.returncode, 0, check.stderr[-2000:])
        return check.stdout


class PostgresFilters(FilterCases, unittest.TestCase):
    engine = "postgres"
    columns = ("day", "at_time", "local_at", "at", "ok", "price", "n", "doc", "mood", "uid", "label")
    by_value = (
        ("price", "10.5", [1, 4]),
        ("price", "7", [2]),
        ("doc", '{"k":1}', [1, 4]),
        ("doc", '{"k": [1, 2.5]}', [2]),
        ("at", "2024-01-02T05:04:05+02:00", [1, 2]),
        ("at", "2024-01-02T03:04:05Z", [1, 2]),
        ("uid", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", [1, 4]),
        ("n", "-7", [4]),
        ("label", "", [4]),
    )
    wrong = (
        ("ok", "1", "true or false"),
        ("ok", "yes", "true or false"),
        ("n", "1.5", "whole number"),
        ("n", "99999999999", "out of range"),
        ("price", "ten", "number"),
        ("day", "15/02/2006", "date"),
        ("day", "2006-02-30", "date"),
        ("at", "2024-01-02T03:04:05", "offset"),
        ("local_at", "2024-01-02T03:04:05+00:00", "without an offset"),
        ("at_time", "25:00:00", "time"),
        ("uid", "nope", "UUID"),
        ("doc", "{bad", "JSON"),
        ("mood", "angry", "one of sad, ok, happy"),
    )
    documented = {
        "day": {"type": "string", "format": "date"},
        "at": {"type": "string", "format": "date-time"},
        "local_at": {"type": "string", "description": "date and time without an offset"},
        "ok": {"type": "boolean"},
        "price": {"type": "string", "format": "decimal"},
        "n": {"type": "integer"},
        "uid": {"type": "string", "format": "uuid"},
        "mood": {"enum": ["sad", "ok", "happy"]},
        "doc": {"type": "string", "description": "JSON text, compared by value"},
    }

    def test_geometric_values_are_their_own_text_read_and_written(self):
        gen = generate(self, "rest", ["shapes"], "shapes", mutation_policy_by_table={"shapes": "read_write"})
        port = serve(self, gen)
        status, body = rest_json(port, "/api/shapes/1")
        self.assertEqual((status, body["spot"], body["area"]), (200, "(1,2)", "(1,1),(0,0)"))
        status, _, raw = http(
            port,
            "POST",
            "/api/shapes",
            json.dumps({"spot": "(3,4)", "area": "(2,2),(0,0)"}),
            {"content-type": "application/json"},
        )
        self.assertEqual(status, 201, raw)
        created = json.loads(raw)
        self.assertEqual((created["spot"], created["area"]), ("(3,4)", "(2,2),(0,0)"))
        stored = self.data.rows("SELECT spot::text FROM lists.shapes WHERE id = %s", [created["id"]])
        self.assertEqual(stored, [("(3,4)",)])
        doc = json.loads((Path(gen["source_path"]) / "openapi.json").read_text(encoding="utf-8"))
        props = doc["components"]["schemas"]["Shapes"]["properties"]
        self.assertIn("PostgreSQL's text form ((1,2))", props["spot"]["description"])


class MariaDbFilters(FilterCases, unittest.TestCase):
    engine = "mysql"
    columns = ("day", "at_time", "local_at", "at", "ok", "price", "n", "doc", "mood", "tags", "uid", "label")
    by_value = (
        ("price", "10.5", [1, 4]),
        ("price", "7", [2]),
        ("doc", '{"k":1}', [1, 4]),
        ("local_at", "2006-02-15T05:03:42.00", [1, 4]),
        ("ok", "false", [2]),
        ("n", "-7", [4]),
        ("label", "", [4]),
    )
    wrong = (
        ("ok", "1", "true or false"),
        ("n", "1.5", "whole number"),
        ("price", "ten", "number"),
        ("day", "15/02/2006", "date"),
        ("local_at", "2024-01-02T03:04:05+00:00", "without an offset"),
        ("at_time", "5 o'clock", "hours, minutes and seconds"),
        ("uid", "nope", "UUID"),
        ("doc", "{bad", "JSON"),
        ("mood", "angry", "one of sad, ok, happy"),
    )
    documented = {
        "day": {"type": "string", "format": "date"},
        "local_at": {"type": "string", "description": "date and time without an offset"},
        "at": {"type": "string", "description": "date and time without an offset"},
        "ok": {"type": "boolean"},
        "price": {"type": "string", "format": "decimal"},
        "n": {"type": "integer"},
        "uid": {"type": "string", "format": "uuid"},
        "mood": {"enum": ["sad", "ok", "happy"]},
    }

    def equal(self, column):
        if column == "doc":
            # JSON has no equality of its own in MariaDB: equal by value (and JSON_EQUALS of a
            # NULL is true in a WHERE).
            return "doc IS NOT NULL AND JSON_EQUALS(doc, (SELECT doc FROM typed WHERE id = %s))"
        return super().equal(column)


# ---- a geometry is its WKT -------------------------------------------------------------------

WKT = "POINT(-112.8185647 49.6999986)"
MYSQL_PLACES = """
CREATE TABLE places (
  id int AUTO_INCREMENT PRIMARY KEY, name varchar(20), location geometry NOT NULL, spot point, photo blob
);
INSERT INTO places (name, location, spot, photo)
  VALUES ('lethbridge', ST_GeomFromText('POINT(-112.8185647 49.6999986)'), NULL, x'0001');
"""


class GeometryAsWkt(unittest.TestCase):
    """MariaDB's geometry read as WKT in every style, written as WKT, and documented so."""

    engine = "mysql"

    @classmethod
    def setUpClass(cls):
        cls.data = Engine(cls, "lists_wkt", None, MYSQL_PLACES)
        connect_sidecar(cls, cls.data)
        cls.gens = {}
        cls.ports = {}
        for style in PAGING_STYLES:
            extra = {"mutation_policy_by_table": {"places": "read_write"}} if style == "rest" else {}
            cls.gens[style] = generate(cls, style, ["places"], "places", **extra)
            cls.ports[style] = serve(cls, cls.gens[style])

    def served(self, style):
        """(location, spot) of place 1 as the style serves them."""
        port = self.ports[style]
        if style == "rest":
            _, row = rest_json(port, "/api/places/1")
            return row["location"], row["spot"]
        if style == "graphql":
            row = graphql_data(port, "{ placesByKey(id: 1) { location spot } }")["placesByKey"]
            return row["location"], row["spot"]
        if style == "grpc":
            client = Grpc(port, "places.PlacesService")
            try:
                row = client.call("GetPlaces", {"id": 1})
            finally:
                client.close()
            return wrapped(row["location"]), wrapped(row.get("spot"))
        (row,) = soap_items(port, "urn:corvane:places", "GetPlaces", {"id": 1})
        return row["location"], row.get("spot")

    def test_every_style_reads_a_geometry_as_its_wkt(self):
        for style in PAGING_STYLES:
            with self.subTest(style=style):
                self.assertEqual(self.served(style), (WKT, None))

    def test_a_write_takes_wkt_and_refuses_what_is_not(self):
        port = self.ports["rest"]
        headers = {"content-type": "application/json"}
        body = {"name": "line", "location": "LINESTRING(0 0,1 1)", "spot": "POINT(3 4)"}
        status, _, raw = http(port, "POST", "/api/places", json.dumps(body), headers)
        self.assertEqual(status, 201, raw)
        created = json.loads(raw)
        self.assertEqual((created["location"], created["spot"]), ("LINESTRING(0 0,1 1)", "POINT(3 4)"))
        status, _, raw = http(
            port, "PATCH", f"/api/places/{created['id']}", json.dumps({"spot": "POINT(5 6)"}), headers
        )
        self.assertEqual((status, json.loads(raw)["spot"]), (200, "POINT(5 6)"), raw)
        stored = self.data.rows(
            "SELECT ST_AsText(location), ST_AsText(spot) FROM places WHERE id = %s", [created["id"]]
        )
        self.assertEqual(stored, [("LINESTRING(0 0,1 1)", "POINT(5 6)")])
        for bad in ("POINT(1)", "AAAAAAEBAAAA", "nowhere"):
            with self.subTest(value=bad):
                status, _, raw = http(port, "POST", "/api/places", json.dumps({"name": "x", "location": bad}), headers)
                self.assertEqual((status, json.loads(raw)["error"]["code"]), (400, "bad_value"), raw)

    def test_every_document_says_wkt(self):
        words = "WKT"
        folder = {style: Path(gen["source_path"]) for style, gen in self.gens.items()}
        doc = json.loads((folder["rest"] / "openapi.json").read_text(encoding="utf-8"))
        props = doc["components"]["schemas"]["Places"]["properties"]
        self.assertIn(words, props["location"]["description"])
        self.assertEqual(props["photo"]["format"], "byte")
        graphql = (folder["graphql"] / "schema.graphql").read_text(encoding="utf-8")
        self.assertRegex(graphql, r"# [^\n]*WKT[^\n]*\n\s+location: String!")
        proto = next(folder["grpc"].glob("*.proto")).read_text(encoding="utf-8")
        self.assertRegex(proto, r"// [^\n]*WKT[^\n]*\n\s+string location = ")
        wsdl = next(folder["soap"].glob("*.wsdl")).read_text(encoding="utf-8")
        self.assertRegex(
            wsdl, r'<xsd:element name="location" type="xsd:string"><xsd:annotation><xsd:documentation>[^<]*WKT'
        )


if __name__ == "__main__":
    unittest.main()
