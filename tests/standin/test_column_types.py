"""What a column's type lets a list do, as each engine's database decides it: sorted on where the
type has an order, filtered on where it compares for equality. For a table of types per engine,
through the real sidecar against the scratch PostgreSQL and MariaDB: the catalogue says what each
type allows and the database agrees; a REST mapping that asks for more is refused at generation,
naming the column and its type; what is allowed is documented and served. Also the tables a
bundle cannot tell apart: two of one bare name, two served at one route."""

import json
import sys
import unittest
from pathlib import Path
from urllib.parse import quote

from sidecar_client import (
    CallError,
    Sidecar,
    http,
    mysql_database,
    mysql_settings,
    pg_connect,
    pg_settings,
    scratch_database,
    RESOURCES,
)

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402
from lxml import etree  # noqa: E402

PG_SETUP = """
CREATE SCHEMA typed;
CREATE TYPE typed.pair AS (a int, b text);
CREATE TYPE typed.loose AS (a int, b json);
CREATE DOMAIN typed.doc AS json;
CREATE DOMAIN typed.amount AS numeric(10, 2);
CREATE TYPE typed.mood AS ENUM ('sad', 'ok', 'happy');
"""

# (column, type, the values of rows 1 and 2 as SQL, orders, compares for equality)
PG_TYPES = [
    ("markup", "xml", "'<a>1</a>'", "'<b/>'", False, False),
    ("doc", "json", """'{"a": 1}'""", "'[2]'", False, False),
    ("docb", "jsonb", """'{"a": 1}'""", "'[2]'", True, True),
    ("spot", "point", "'(1,2)'", "'(0,5)'", False, False),
    ("words", "tsvector", "'fox brown'", "'quick'", True, True),
    ("raw", "bytea", "'\\x00ff'", "'\\x01'", True, True),
    ("cost", "money", "'-1234.56'", "'92233720368547758.07'", True, True),
    ("uid", "uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'00000000-0000-0000-0000-000000000001'", True, True),
    # Equality by area, but no operator class: the database neither groups nor sorts boxes.
    ("shape", "box", "'(0,0),(1,1)'", "'(0,0),(2,2)'", False, False),
    ("markups", "xml[]", "ARRAY['<a/>'::xml]", "NULL", False, False),
    ("nums", "int[]", "'{3,1}'", "'{1}'", True, True),
    ("couple", "typed.pair", "ROW(1, 'x')", "ROW(0, 'y')", True, True),
    ("lax", "typed.loose", """ROW(1, '{}')""", "NULL", False, False),
    ("wrapped", "typed.doc", "'1'", "'2'", False, False),
    ("price", "typed.amount", "12.50", "3", True, True),
    ("mood", "typed.mood", "'happy'", "'sad'", True, True),
    ("span", "int4range", "'[1,5)'", "'[0,2)'", True, True),
    ("label", "varchar(20)", "'b'", "'a'", True, True),
]

MYSQL_TYPES = [
    ("film_id", "int unsigned", "4294967295", "0", True, True),
    ("big", "bigint unsigned", "18446744073709551615", "1", True, True),
    ("tags", "set('a','b','c')", "'a,c'", "'b'", True, True),
    ("made", "year", "2155", "1901", True, True),
    ("poster", "mediumblob", "x'414243'", "x'43'", True, True),
    ("doc", "json", """'{"a": 1}'""", "'[2]'", True, True),
    ("rating", "enum('G','PG')", "'PG'", "'G'", True, True),
    ("small", "smallint unsigned", "65535", "0", True, True),
    # Spatial values order and compare by their stored bytes, which no caller could mean.
    ("spot", "point", "POINT(1, 2)", "POINT(0, 5)", False, False),
    ("area", "geometry", "POINT(3, 4)", "POINT(0, 0)", False, False),
]


def serve(case, gen, table):
    """The port of the generation's preview server, started for the test and stopped after it."""
    started = case.sc.call(
        "servers.start",
        {
            "table_name": table,
            "api_type": gen["api_type"],
            "generation_id": gen["generation_id"],
            "db_config": case.db,
            "display_name": None,
        },
    )
    case.addCleanup(case.sc.call, "servers.stop", {"generation_id": gen["generation_id"]})
    return started["port"]


def served_text(port, route, column):
    """Row 1's value of the column as the REST API serves it, as the text of a filter."""
    status, _, raw = http(port, "GET", f"/api/{route}/1")
    assert status == 200, raw
    value = json.loads(raw)[column]
    return value if isinstance(value, str) else json.dumps(value)


def create_sql(table, types, quote):
    columns = ", ".join(f"{quote(c)} {t}" for c, t, *_ in types)
    first = ", ".join(v for _, _, v, *_ in types)
    second = ", ".join(v for _, _, _, v, *_ in types)
    return (
        f"CREATE TABLE {table} (id int PRIMARY KEY, {columns});"
        f"INSERT INTO {table} VALUES (1, {first}), (2, {second});"
    )


class ColumnTypeCases:
    """Shared by both engines: `types` is the table of types, `schema` where table "things" is."""

    types = []
    schema = None

    def values_of(self, column):
        """{id: the column's value as text} as the database writes it."""
        raise NotImplementedError

    def database_refuses(self, column, verb):
        """Whether the database (or the servers' form of a filter) fails to sort or filter on it;
        None where it has no say."""
        raise NotImplementedError

    def generate(self, mapping):
        return self.sc.call(
            "gen.generate",
            {
                "api_type": "rest",
                "table_name": "things",
                "schema": self.schema,
                "field_mapping_by_table": {"things": mapping},
            },
        )

    def test_the_catalogue_says_what_each_type_allows_as_the_database_does(self):
        columns = self.sc.call("db.columns", {"table_name": "things", "schema": self.schema})["columns"]
        listed = self.sc.call("db.tables", {"schemas": [self.schema]})["tables"]
        in_listing = {c["name"]: c for c in next(t for t in listed if t["name"] == "things")["columns"]}
        by_name = {c["name"]: c for c in columns}
        for column, type_text, _, _, orders, compares in self.types:
            with self.subTest(column=column, type=type_text):
                self.assertEqual((by_name[column]["orderable"], by_name[column]["comparable"]), (orders, compares))
                self.assertEqual(
                    (in_listing[column]["orderable"], in_listing[column]["comparable"]), (orders, compares)
                )
                for verb, allowed in (("sort", orders), ("filter", compares)):
                    refused = self.database_refuses(column, verb)
                    if refused is not None:
                        self.assertEqual(refused, not allowed, verb)

    def test_a_mapping_asking_more_than_a_type_allows_is_refused_naming_the_column_and_type(self):
        for column, type_text, _, _, orders, compares in self.types:
            asks = []
            if not orders:
                asks += [("sorted", {"sortable_columns": [column]})]
                asks += [("sorted", {"sortable_columns": [], "default_sort": {"column": column, "order": "asc"}})]
            if not compares:
                asks += [("filtered", {"filterable_columns": [column], "mandatory_filters": []})]
            for verb, mapping in asks:
                with self.subTest(column=column, mapping=mapping):
                    with self.assertRaises(CallError) as caught:
                        self.generate(mapping)
                    details = caught.exception.details
                    self.assertEqual(caught.exception.code, "gen.schema_incompatible", details)
                    self.assertEqual(details["column"], column)
                    self.assertIn(f"Column {column} ({details['type']})", details["reason"])
                    self.assertIn(f"cannot be {verb}", details["reason"])

    def test_what_each_type_allows_is_documented_and_served(self):
        sortable = [c for c, _, _, _, orders, _ in self.types if orders]
        filterable = [c for c, _, _, _, _, compares in self.types if compares]
        gen = self.generate(
            {
                "sortable_columns": sortable,
                "default_sort": {"column": sortable[0], "order": "desc"},
                "filterable_columns": filterable,
                "mandatory_filters": [],
            }
        )
        doc = json.loads((Path(gen["source_path"]) / "openapi.json").read_text(encoding="utf-8"))
        params = {p["name"]: p for p in doc["paths"]["/api/things"]["get"]["parameters"]}
        self.assertEqual(params["sort"]["schema"]["enum"], sortable)
        self.assertEqual([n for n in params if n in {c for c, *_ in self.types}], filterable)
        port = serve(self, gen, "things")
        for column in sortable:
            with self.subTest(sort=column):
                values = self.values_of(column)
                for order in ("asc", "desc"):
                    status, _, raw = http(port, "GET", f"/api/things?sort={column}&order={order}")
                    self.assertEqual(status, 200, raw)
                    ids = [row["id"] for row in json.loads(raw)["items"]]
                    self.assertEqual(ids, self.ordered_ids(column, order), values)
        for column in filterable:
            with self.subTest(filter=column):
                wanted = served_text(port, "things", column)
                status, _, raw = http(port, "GET", f"/api/things?{column}={quote(wanted)}")
                self.assertEqual(status, 200, raw)
                self.assertEqual([row["id"] for row in json.loads(raw)["items"]], [1])

    def test_a_list_of_any_column_sorts_and_filters_only_where_the_type_allows(self):
        # No mapping: the server takes a sort or filter on any column, as far as its type goes.
        gen = self.generate({"endpoint_name": "everything"})
        port = serve(self, gen, "things")
        for column, type_text, _, _, orders, compares in self.types:
            with self.subTest(column=column, type=type_text):
                status, _, raw = http(port, "GET", f"/api/everything?sort={column}&order=desc")
                if orders:
                    self.assertEqual(status, 200, raw)
                    ids = [row["id"] for row in json.loads(raw)["items"]]
                    self.assertEqual(ids, self.ordered_ids(column, "desc"))
                else:
                    self.assertEqual((status, json.loads(raw)["error"]["code"]), (400, "bad_sort"), raw)
                    self.assertIn(f"cannot sort on {column}: its type", json.loads(raw)["error"]["message"])
                # A value the column holds, as the API serves it, where it compares.
                wanted = served_text(port, "everything", column) if compares else "x"
                status, _, raw = http(port, "GET", f"/api/everything?{column}={quote(wanted)}")
                if compares:
                    self.assertEqual(status, 200, raw)
                    self.assertEqual([row["id"] for row in json.loads(raw)["items"]], [1])
                else:
                    self.assertEqual((status, json.loads(raw)["error"]["code"]), (400, "bad_filter"), raw)
                    self.assertIn(f"cannot filter on {column}: its type", json.loads(raw)["error"]["message"])


class PostgresColumnTypes(ColumnTypeCases, unittest.TestCase):
    types = PG_TYPES
    schema = "typed"

    @classmethod
    def setUpClass(cls):
        settings = pg_settings()
        if settings is None:
            raise unittest.SkipTest("CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
        cls.database = scratch_database(
            cls, "column_types", PG_SETUP + create_sql("typed.things", PG_TYPES, lambda c: f'"{c}"')
        )
        cls.conn = pg_connect(cls.database)
        cls.addClassCleanup(cls.conn.close)
        cls.db = dict(settings, database=cls.database)
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.sc.call("db.connect", {"database_type": "postgres", "connection_params": cls.db})

    def _rows(self, sql):
        with self.conn.cursor() as cur:
            cur.execute(sql)
            return cur.fetchall()

    def values_of(self, column):
        # Money as its amount, which the servers show (and filter on) in place of the locale's text.
        read = "::numeric" if dict((c, t) for c, t, *_ in PG_TYPES)[column] == "money" else ""
        return dict(self._rows(f'SELECT id, "{column}"{read}::text FROM typed.things'))

    def ordered_ids(self, column, order):
        # NULLs as the database places them, as the server asks it.
        return [r[0] for r in self._rows(f'SELECT id FROM typed.things ORDER BY "{column}" {order}')]

    def database_refuses(self, column, verb):
        # ORDER BY needs an order; GROUP BY the equality the database itself groups and hashes by.
        sql = {"sort": "SELECT id FROM typed.things ORDER BY {}", "filter": "SELECT {} FROM typed.things GROUP BY 1"}
        try:
            self._rows(sql[verb].format(f'"{column}"'))
            return False
        except Exception:  # psycopg2's errors: the database refused
            return True


class MySqlColumnTypes(ColumnTypeCases, unittest.TestCase):
    types = MYSQL_TYPES

    @classmethod
    def setUpClass(cls):
        settings = mysql_settings()
        cls.schema = mysql_database(cls, "column_types", create_sql("things", MYSQL_TYPES, lambda c: f"`{c}`"))
        cls.db = dict(settings, database=cls.schema)
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.sc.call("db.connect", {"database_type": "mysql", "connection_params": cls.db})
        import pymysql

        cls.conn = pymysql.connect(
            host=settings["host"],
            port=int(settings["port"]),
            user=settings["username"],
            password=settings["password"],
            database=cls.schema,
            autocommit=True,
        )
        cls.addClassCleanup(cls.conn.close)

    def _rows(self, sql):
        with self.conn.cursor() as cur:
            cur.execute(sql)
            return cur.fetchall()

    def values_of(self, column):
        return {
            i: (v.decode() if isinstance(v, bytes) else v)
            for i, v in self._rows(f"SELECT id, CAST(`{column}` AS CHAR) FROM things")
        }

    def ordered_ids(self, column, order):
        return [r[0] for r in self._rows(f"SELECT id FROM things ORDER BY `{column}` {order}")]

    def database_refuses(self, column, verb):
        # The servers filter on a value's text: a type without one cannot be filtered. MariaDB
        # sorts anything, spatial values by their stored bytes (an order no caller could mean).
        if verb == "sort":
            return None
        try:
            self._rows(f"SELECT id FROM things WHERE CAST(`{column}` AS CHAR) = ''")
            return False
        except Exception:  # PyMySQL's errors: the database refused
            return True


LEDGER = """
CREATE SCHEMA cash;
CREATE TABLE cash.ledger (id int PRIMARY KEY, cost money, costs money[]);
INSERT INTO cash.ledger VALUES
  (1, (-1234.56)::numeric::money, ARRAY[1.5, -2]::numeric[]::money[]),
  (2, 92233720368547758.07::numeric::money, NULL);
"""
# Two settings whose money reads otherwise ("-$1,234.56" and "-1.234,56 €"); scripts/setup.sh
# makes the second.
MONETARY = ("C", "de_DE.UTF-8")
ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/"


class MoneyAsItsAmount(unittest.TestCase):
    """Money is served as its amount in every style whatever the database's lc_monetary."""

    @classmethod
    def setUpClass(cls):
        settings = pg_settings()
        if settings is None:
            raise unittest.SkipTest("CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
        cls.database = scratch_database(cls, "money", LEDGER)
        cls.db = dict(settings, database=cls.database)
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.sc.call("db.connect", {"database_type": "postgres", "connection_params": cls.db})
        cls.gens = {
            style: cls.sc.call("gen.generate", {"api_type": style, "table_name": "ledger", "schema": "cash"})
            for style in ("rest", "graphql", "soap", "grpc")
        }

    def sql(self, text):
        conn = pg_connect(self.database)
        try:
            with conn.cursor() as cur:
                cur.execute(text)
                return cur.fetchall() if cur.description else []
        finally:
            conn.close()

    def start(self, style):
        return serve(self, self.gens[style], "ledger")

    def served(self, style, port):
        """{id: (cost, costs)} as the style serves them, as text."""
        if style == "rest":
            _, _, raw = http(port, "GET", "/api/ledger")
            return {r["id"]: (r["cost"], r["costs"]) for r in json.loads(raw)["items"]}
        if style == "graphql":
            body = json.dumps({"query": "{ ledger { id cost costs } }"})
            _, _, raw = http(port, "POST", "/graphql", body, {"content-type": "application/json"})
            return {r["id"]: (r["cost"], r["costs"]) for r in json.loads(raw)["data"]["ledger"]}
        if style == "soap":
            envelope = (
                f'<?xml version="1.0"?><soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="urn:corvane:ledger">'
                "<soap:Body><t:ListLedger/></soap:Body></soap:Envelope>"
            )
            _, _, raw = http(port, "POST", "/soap", envelope, {"content-type": "text/xml"})
            ns = "{urn:corvane:ledger}"
            out = {}
            for item in etree.fromstring(raw).iter(f"{ns}item"):
                if item.find(f"{ns}id") is None:
                    continue
                costs = item.find(f"{ns}costs")
                nil = costs.get("{http://www.w3.org/2001/XMLSchema-instance}nil") == "true"
                out[int(item.findtext(f"{ns}id"))] = (
                    item.findtext(f"{ns}cost"),
                    None if nil else [i.text for i in costs.findall(f"{ns}item")],
                )
            return out
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            service = "ledger.LedgerService"
            d = grpc_runtime.ReflectionClient(channel).descriptors([service])
            m = d.service(service).methods_by_name["ListLedger"]
            inp, out = d.message_class(m.input_type.full_name), d.message_class(m.output_type.full_name)
            call = channel.unary_unary(f"/{service}/ListLedger", inp.SerializeToString, out.FromString)
            rows = grpc_runtime.to_json(call(inp(), timeout=60)).get("items", [])
            return {
                r["id"]: (r.get("cost"), [i.get("value") for i in r["costs"]["items"]] if "costs" in r else None)
                for r in rows
            }

    def test_money_is_its_amount_in_every_style_whatever_the_locale(self):
        texts = set()
        for monetary in MONETARY:
            with self.subTest(lc_monetary=monetary):
                self.sql(f"ALTER DATABASE {self.database} SET lc_monetary = '{monetary}'")
                # New sessions (the servers' own) take the setting; the locale's text differs.
                texts.add(self.sql("SELECT cost::text FROM cash.ledger WHERE id = 1")[0][0])
                amounts = {
                    i: (cost, costs)
                    for i, cost, costs in self.sql(
                        "SELECT id, cost::numeric::text, costs::numeric[]::text[] FROM cash.ledger"
                    )
                }
                self.assertEqual(amounts[1], ("-1234.56", ["1.50", "-2.00"]))
                for style in ("rest", "graphql", "soap", "grpc"):
                    with self.subTest(style=style):
                        self.assertEqual(self.served(style, self.start(style)), amounts)
                        self.doCleanups()
        self.assertEqual(texts, {"-$1,234.56", "-1.234,56 €"})


WIDE = """
CREATE TABLE wide (id int unsigned PRIMARY KEY, mid mediumint unsigned, big bigint, huge bigint unsigned, made year);
INSERT INTO wide VALUES (4294967295, 16777215, -9223372036854775808, 18446744073709551615, 2155), (0, 0, 0, 0, 1901);
"""


class IntegersAsJsonNumbers(unittest.TestCase):
    """Integers of 32 bits (unsigned too) are JSON numbers in REST, GraphQL and MCP; 64-bit ones the
    text of their digits. Against the scratch MariaDB."""

    @classmethod
    def setUpClass(cls):
        settings = mysql_settings()
        cls.schema = mysql_database(cls, "json_numbers", WIDE)
        cls.db = dict(settings, database=cls.schema)
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.sc.call("db.connect", {"database_type": "mysql", "connection_params": cls.db})

    def start(self, style):
        gen = self.sc.call("gen.generate", {"api_type": style, "table_name": "wide", "schema": self.schema})
        if style == "mcp":
            preview = self.sc.call(
                "mcp.preview_start",
                {
                    "bundle_dir": gen["source_path"],
                    "bundle_name": "wide",
                    "db_password": self.db["password"],
                    "role": None,
                },
            )["preview_id"]
            self.addCleanup(self.sc.call, "mcp.preview_stop", {"preview_id": preview})
            return preview
        return serve(self, gen, "wide")

    def test_32_bit_integers_are_numbers_and_64_bit_ones_their_digits(self):
        # As a JavaScript client reads them: a number it holds whole, or a string of digits.
        want = {
            "id": 4294967295,
            "mid": 16777215,
            "big": "-9223372036854775808",
            "huge": str(2**64 - 1),
            "made": 2155,
        }
        port = self.start("rest")
        _, _, raw = http(port, "GET", "/api/wide/4294967295")
        self.assertEqual(json.loads(raw), want)
        _, _, raw = http(port, "GET", "/openapi.json")
        props = json.loads(raw)["components"]["schemas"]["Wide"]["properties"]
        documented = {n: ("integer" if isinstance(v, int) else "string") for n, v in want.items()}
        self.assertEqual({n: p["type"] for n, p in props.items()}, documented)
        port = self.start("graphql")
        body = json.dumps({"query": "{ wideByKey(id: 4294967295) { id mid big huge made } wide(limit: 1) { id } }"})
        _, _, raw = http(port, "POST", "/graphql", body, {"content-type": "application/json"})
        self.assertEqual(json.loads(raw)["data"], {"wideByKey": want, "wide": [{"id": 0}]})
        # A key past what the column holds is no row, as in every style.
        body = json.dumps({"query": "{ wideByKey(id: 4294967296) { id } }"})
        _, _, raw = http(port, "POST", "/graphql", body, {"content-type": "application/json"})
        self.assertIn("errors", json.loads(raw))
        preview = self.start("mcp")
        message = {
            "jsonrpc": "2.0",
            "id": 1,
            "method": "tools/call",
            "params": {"name": "search_wide", "arguments": {}},
        }
        answer = self.sc.call("mcp.preview_send", {"preview_id": preview, "message": message})
        rows = json.loads(answer["response"]["result"]["content"][0]["text"])
        self.assertIn(want, rows)


class TablesABundleCannotTellApart(unittest.TestCase):
    """Records sent to generation are keyed by the bare table name; each endpoint needs its own route."""

    SETUP = """
    CREATE SCHEMA sales; CREATE SCHEMA crm;
    CREATE TABLE sales.customer (id int PRIMARY KEY, region text);
    CREATE TABLE crm.customer (id int PRIMARY KEY, email text, since date);
    CREATE TABLE sales.order_lines (id int PRIMARY KEY);
    CREATE TABLE crm."order-lines" (id int PRIMARY KEY);
    """

    @classmethod
    def setUpClass(cls):
        settings = pg_settings()
        if settings is None:
            raise unittest.SkipTest("CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
        database = scratch_database(cls, "bare_names", cls.SETUP)
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.sc.call("db.connect", {"database_type": "postgres", "connection_params": dict(settings, database=database)})

    def refusal(self, params):
        with self.assertRaises(CallError) as caught:
            self.sc.call("gen.generate", params)
        return caught.exception

    def test_two_tables_of_one_bare_name_are_refused_in_every_style(self):
        for api_type in ("rest", "graphql", "grpc", "soap"):
            with self.subTest(api_type=api_type):
                e = self.refusal(
                    {
                        "api_type": api_type,
                        "table_names": ["customer", "customer"],
                        "schemas": ["sales", "crm"],
                        "bundle_name": "b",
                        "field_mapping_by_table": {"customer": {"endpoint_name": "buyers"}},
                    }
                )
                self.assertEqual(e.code, "gen.schema_incompatible")
                self.assertEqual(
                    e.details["reason"],
                    "Tables sales.customer and crm.customer share the name customer: a bundle can serve only one of them",
                )
                self.assertEqual(e.details["tables"], ["sales.customer", "crm.customer"])

    def test_two_tables_at_one_route_are_refused_naming_both(self):
        cases = [
            # (tables, schemas, mapping, the words of the reason)
            (["order_lines", "order-lines"], ["sales", "crm"], {}, "would both be served at /order_lines"),
            (
                ["customer", "order_lines"],
                ["sales", "sales"],
                {"order_lines": {"endpoint_name": "customer"}},
                "would both be served at /customer",
            ),
        ]
        for tables, schemas, mapping, words in cases:
            with self.subTest(tables=tables, mapping=mapping):
                e = self.refusal(
                    {
                        "api_type": "rest",
                        "table_names": tables,
                        "schemas": schemas,
                        "bundle_name": "b",
                        "field_mapping_by_table": mapping,
                    }
                )
                self.assertEqual(e.code, "gen.schema_incompatible")
                self.assertIn(
                    f"Tables {schemas[0]}.{tables[0]} and {schemas[1]}.{tables[1]} {words}", e.details["reason"]
                )

    def test_one_of_them_generates(self):
        gen = self.sc.call("gen.generate", {"api_type": "graphql", "table_name": "customer", "schema": "crm"})
        self.assertEqual(gen["tables"], ["customer"])


if __name__ == "__main__":
    unittest.main()
