"""Every preview server style of a bundle generated from MySQL tables, started by the real
sidecar against the scratch MariaDB of scripts/mysql.sh and asked with a real client. Reads only
on the shared sample tables (the C++ tests write to them at the same time); the values of every
temporal, numeric and binary kind, zero dates and writes of them on tables of a database of the
test's own."""

import base64
import decimal
import json
import sys
import unittest

from sidecar_client import RESOURCES, CallError, MySqlCase, http, mysql_database

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402
from lxml import etree  # noqa: E402

ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/"
# The first order of tests/fixtures/sample_mysql.sql, as every style shows it.
TOTAL = "12345678901234567890.1234567890"
BIG = 18446744073709551615


class MySqlServers(MySqlCase, unittest.TestCase):
    def start(self, api_type):
        gen = self.sc.call(
            "gen.generate",
            {
                "api_type": api_type,
                "table_names": ["orders"],
                "schemas": ["corvane_shop"],
                "bundle_name": f"my_{api_type}",
            },
        )
        started = self.sc.call(
            "servers.start",
            {
                "table_name": "orders",
                "api_type": api_type,
                "generation_id": gen["generation_id"],
                "db_config": self.db,
                "display_name": None,
            },
        )
        return started["port"]

    def test_the_connection_settings_reach_the_database_as_given(self):
        # "localhost" over TCP at the port given (a client library may take it for its local
        # socket); a mode that needs TLS refuses a server without it.
        gen = self.sc.call("gen.generate", {"api_type": "rest", "table_names": ["orders"], "schemas": ["corvane_shop"]})
        for host, sslmode, serves in (
            ("localhost", "disable", True),
            ("127.0.0.1", "prefer", True),
            ("127.0.0.1", "require", False),
        ):
            with self.subTest(host=host, sslmode=sslmode):
                start = {
                    "table_name": "orders",
                    "api_type": "rest",
                    "generation_id": gen["generation_id"],
                    "db_config": dict(self.db, host=host, sslmode=sslmode),
                    "display_name": None,
                }
                if not serves:
                    with self.assertRaises(CallError) as refused:
                        self.sc.call("servers.start", start)
                    self.assertEqual(refused.exception.code, "servers.database_unreachable")
                    continue
                port = self.sc.call("servers.start", start)["port"]
                try:
                    self.assertEqual(http(port, "GET", "/api/orders/1")[0], 200)
                finally:
                    self.sc.call("servers.stop", {"generation_id": gen["generation_id"]})

    def test_rest_reads_a_row_with_every_kind(self):
        port = self.start("rest")
        status, _, raw = http(port, "GET", "/api/orders/1")
        self.assertEqual(status, 200, raw)
        row = json.loads(raw, parse_float=decimal.Decimal)
        self.assertEqual(
            row,
            {
                "id": 1,
                "customer_id": 1,
                "total": TOTAL,
                "status": "new",
                "tags": "gift,rush",
                "placed_on": "2024-02-29",
                "placed_at": "13:45:00",
                "meta": {"a": [1, 2]},
                "receipt": base64.b64encode(b"\x00\xff").decode(),
                "big": str(BIG),
                "flag": True,
                "ratio": decimal.Decimal("0.5"),
            },
        )
        status, _, raw = http(port, "GET", "/api/orders?status=paid&sort=id")
        self.assertEqual(status, 200, raw)
        self.assertEqual([r["id"] for r in json.loads(raw)["items"]], [2, 3])

    def test_graphql_lists_rows(self):
        port = self.start("graphql")
        # A field asked twice under two names is shown under both.
        body = json.dumps({"query": "{ orders(limit: 2) { id total big flag meta again: id } }"})
        status, _, raw = http(port, "POST", "/graphql", body, {"content-type": "application/json"})
        self.assertEqual(status, 200, raw)
        rows = json.loads(raw, parse_float=decimal.Decimal)["data"]["orders"]
        self.assertEqual(
            rows[0], {"id": 1, "total": TOTAL, "big": str(BIG), "flag": True, "meta": {"a": [1, 2]}, "again": 1}
        )
        self.assertEqual(rows[1]["flag"], False)

    def test_grpc_gets_a_row_by_key(self):
        port = self.start("grpc")
        channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        self.addCleanup(channel.close)
        service = "my_grpc.MyGrpcService"
        d = grpc_runtime.ReflectionClient(channel).descriptors([service])
        m = d.service(service).methods_by_name["GetOrders"]
        inp, out = d.message_class(m.input_type.full_name), d.message_class(m.output_type.full_name)
        stub = channel.unary_unary(f"/{service}/GetOrders", inp.SerializeToString, out.FromString)
        row = grpc_runtime.to_json(stub(grpc_runtime.to_message(inp, {"id": 3}), timeout=60))
        self.assertEqual(row["total"], "5.2500000000")
        self.assertEqual(row["big"], "7")
        self.assertEqual(row["tags"], "rush")
        self.assertEqual(row["meta"], "[]")  # a JSON array is one JSON text, not a repeated field
        self.assertNotIn("flag", row)  # a null column is an absent wrapper
        # A set is its comma-joined members; an unsigned bigint past int64 keeps its digits as text.
        row = grpc_runtime.to_json(stub(grpc_runtime.to_message(inp, {"id": 1}), timeout=60))
        self.assertEqual((row["tags"], json.loads(row["meta"]), row["big"]), ("gift,rush", {"a": [1, 2]}, str(BIG)))

    def test_soap_gets_a_row_by_key(self):
        port = self.start("soap")
        text = (
            f'<?xml version="1.0"?><soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="urn:corvane:my_soap">'
            "<soap:Body><t:GetOrders><t:id>1</t:id></t:GetOrders></soap:Body></soap:Envelope>"
        )
        status, _, raw = http(port, "POST", "/soap", text, {"content-type": "text/xml"})
        self.assertEqual(status, 200, raw)
        item = etree.fromstring(raw).find(".//{urn:corvane:my_soap}item")
        ns = "{urn:corvane:my_soap}"
        self.assertEqual(item.findtext(f"{ns}total"), TOTAL)
        self.assertEqual(item.findtext(f"{ns}big"), str(BIG))
        self.assertEqual(item.findtext(f"{ns}placed_at"), "13:45:00")
        self.assertEqual(item.findtext(f"{ns}flag"), "true")


KINDS = """
CREATE TABLE kinds (
  id int PRIMARY KEY, at datetime, at3 datetime(3), stamp timestamp(2) NULL, day date, clock time,
  clock3 time(3), clock6 time(6), made year, bits bit(9), amount decimal(30,10), ratio double,
  ratio4 float, doc json, raw varbinary(8)
);
CREATE TABLE written (id int AUTO_INCREMENT PRIMARY KEY, ratio double, raw blob, amount decimal(12,4));
SET sql_mode = '';
INSERT INTO kinds VALUES
  (1, '2024-02-29 13:45:00', '2024-02-29 13:45:00.120', '2024-02-29 13:45:00.50', '2024-02-29', '-838:59:59',
   '12:00:00.500', '00:00:00.000000', 2155, b'101010101', -0.0000000001, 1e300, 3.40282e38,
   '{"a": [1, 2.50], "b": null}', x'00ff'),
  (2, '0000-00-00 00:00:00', '2024-01-01 00:00:00.000', '1970-01-01 00:00:01', '0000-00-00', '838:59:59',
   '-00:00:01.250', '-12:30:00.000001', 1901, b'0', 0, -0.0, -1.5e-45, '[]', x''),
  (3, '0999-01-01 00:00:00.4', NULL, NULL, '0999-12-31', '00:00:00', NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL);
"""


class MySqlValues(MySqlCase, unittest.TestCase):
    """The values of every temporal, numeric and binary kind as the REST preview reads and writes
    them, zero dates and fractions of a second included."""

    @classmethod
    def setUpClass(cls):
        cls.schema = mysql_database(cls, "kinds", KINDS)
        super().setUpClass()
        cls.db = dict(cls.db, database=cls.schema)
        cls.sc.call("db.connect", {"database_type": "mysql", "connection_params": cls.db})
        gen = cls.sc.call(
            "gen.generate",
            {
                "api_type": "rest",
                "table_names": ["kinds", "written"],
                "schemas": [cls.schema] * 2,
                "mutation_policy_by_table": {"written": "read_write"},
            },
        )
        start = {"table_name": "kinds", "api_type": "rest", "db_config": cls.db, "display_name": None}
        cls.port = cls.sc.call("servers.start", dict(start, generation_id=gen["generation_id"]))["port"]

    # Each row of kinds as the REST preview writes it, byte for byte.
    ROWS = [
        b'{"id":1,"at":"2024-02-29T13:45:00","at3":"2024-02-29T13:45:00.120000","stamp":"2024-02-29T13:45:00.500000",'
        b'"day":"2024-02-29","clock":"-838:59:59","clock3":"12:00:00.500000","clock6":"00:00:00","made":2155,'
        b'"bits":"AVU=","amount":"-0.0000000001","ratio":1e+300,"ratio4":3.40282e+38,"doc":{"a":[1,2.50],"b":null},'
        b'"raw":"AP8="}',
        b'{"id":2,"at":"0000-00-00 00:00:00","at3":"2024-01-01T00:00:00","stamp":"1970-01-01T00:00:01",'
        b'"day":"0000-00-00","clock":"838:59:59","clock3":"-00:00:01.250000","clock6":"-12:30:00.000001","made":1901,'
        b'"bits":"AAA=","amount":"0.0000000000","ratio":0.0,"ratio4":-1.4013e-45,"doc":[],"raw":""}',
        b'{"id":3,"at":"0999-01-01T00:00:00","at3":null,"stamp":null,"day":"0999-12-31","clock":"00:00:00",'
        b'"clock3":null,"clock6":null,"made":null,"bits":null,"amount":null,"ratio":null,"ratio4":null,"doc":null,'
        b'"raw":null}',
    ]

    def test_each_kind_reads_as_its_text(self):
        status, _, raw = http(self.port, "GET", "/api/kinds?sort=id")
        self.assertEqual(status, 200, raw)
        self.assertEqual(raw, b'{"items":[' + b",".join(self.ROWS) + b'],"count":3}')
        for i, row in enumerate(self.ROWS, start=1):
            self.assertEqual(http(self.port, "GET", f"/api/kinds/{i}")[2], row)

    def test_written_values_read_back_as_they_were_sent(self):
        # A double keeps all its digits, bytes that are no UTF-8 stay bytes, a decimal its scale.
        raw = base64.b64encode(b"\x00\xff\xfe").decode()
        body = json.dumps({"ratio": 0.30000000000000004, "raw": raw, "amount": "12.5"})
        status, _, answer = http(self.port, "POST", "/api/written", body, {"content-type": "application/json"})
        self.assertEqual(status, 201, answer)
        key = json.loads(answer)["id"]
        row = b'{"id":%d,"ratio":0.30000000000000004,"raw":"AP/+","amount":"12.5000"}' % key
        self.assertEqual(answer, row)
        self.assertEqual(http(self.port, "GET", f"/api/written/{key}")[2], row)


if __name__ == "__main__":
    unittest.main()
