"""Every preview server style of a bundle generated from MySQL tables, started by the real
sidecar against the scratch MariaDB of scripts/mysql.sh and asked with a real client. Reads only:
the C++ tests write to the same server at the same time."""

import base64
import decimal
import json
import sys
import unittest

from sidecar_client import RESOURCES, MySqlCase, http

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


if __name__ == "__main__":
    unittest.main()
