"""The REST preview server of generated bundles, started by the real sidecar against the test
PostgreSQL: access rules, masks, read-only tables, composite keys, bad input and exact numbers."""

import decimal
import json
import re
import threading
import time
import unittest
from http.client import HTTPConnection

from sidecar_client import StandInCase, http, jwt, raw_http

SECRET = "test-signing-secret"

POLICY = {
    "attribute_schema": [{"name": "org", "claim": "custom:org_id"}],
    "rules": [
        {
            "effect": "allow",
            "action": ["search", "read"],
            "resource": {"table": ["people"]},
            "conditions": [{"attr": "subject.role", "op": "!=", "value": ""}],
        },
        {
            "effect": "allow",
            "action": ["search", "read", "insert", "update", "delete"],
            "resource": {"table": []},
            "conditions": [{"attr": "subject.role", "op": "==", "value": "admin"}],
        },
        {
            "effect": "allow",
            "action": ["search", "read"],
            "resource": {"table": ["pairs"]},
            "conditions": [{"attr": "subject.attrs.org", "op": "in", "value": ["acme", "globex"]}],
        },
        {"effect": "allow", "action": ["search"], "resource": {"table": ["kinds"]}, "conditions": [], "public": True},
    ],
    "masks_by_table": {"people": ["email"]},
}


def bearer(claims, secret=SECRET):
    return {"authorization": f"Bearer {jwt(claims, secret)}"}


VIEWER = bearer({"sub": "v", "role": "viewer"})
ADMIN = bearer({"sub": "a", "role": "admin"})
ACME = bearer({"sub": "o", "custom:org_id": "acme"})
OTHER_ORG = bearer({"sub": "o", "custom:org_id": "initech"})
FORGED = bearer({"sub": "a", "role": "admin"}, "another-secret")
EXPIRED = bearer({"sub": "a", "role": "admin", "exp": int(time.time()) - 60})
JSON = {"content-type": "application/json"}
_ACCESS = re.compile(r'"GET /api/series\?per_page=1&page=\d+ HTTP/1.1" 200')


def answer(port, method, path, body=None, headers=None):
    status, head, raw = http(port, method, path, body, headers)
    return status, head, (json.loads(raw, parse_float=decimal.Decimal) if raw else None)


class RestPolicy(StandInCase, unittest.TestCase):
    sidecar_env = {"CORVANE_PREVIEW_JWT_SECRET": SECRET}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        gen = cls.generate(
            "rest",
            ["people", "pairs", "kinds"],
            bundle_name="policy_api",
            abac_policy=POLICY,
            mutation_policy_by_table={"people": "read_write"},
        )
        cls.port = cls.start(gen)["port"]

    def test_rules_masks_and_read_only_tables(self):
        cases = [
            # (who, method, path, body, status, error code)
            ("anonymous", "GET", "/api/people", None, 403, "forbidden"),
            ("viewer", "GET", "/api/people", None, 200, None),
            ("viewer", "GET", "/api/people/1", None, 200, None),
            ("viewer", "POST", "/api/people", {"name": "Eve"}, 403, "forbidden"),
            ("admin", "POST", "/api/people", {"name": "Grace", "salary": 12.5}, 201, None),
            ("admin", "PATCH", "/api/people/2", {"salary": 1}, 200, None),
            ("admin", "POST", "/api/people", {"name": "x", "email": "x@example.com"}, 400, "bad_field"),
            ("viewer", "GET", "/api/people?email=ada@example.com", None, 400, "bad_filter"),
            ("viewer", "GET", "/api/people?sort=email", None, 400, "bad_sort"),
            ("anonymous", "GET", "/api/kinds", None, 200, None),
            ("anonymous", "GET", "/api/kinds/2", None, 403, "forbidden"),
            ("admin", "POST", "/api/kinds", {"id": 50}, 405, "read_only"),
            ("admin", "DELETE", "/api/pairs/eu/1", None, 405, "read_only"),
            ("acme", "GET", "/api/pairs", None, 200, None),
            ("other org", "GET", "/api/pairs", None, 403, "forbidden"),
            ("forged", "GET", "/api/people", None, 401, "unauthorized"),
            ("expired", "GET", "/api/people", None, 401, "unauthorized"),
        ]
        who = {
            "anonymous": {},
            "viewer": VIEWER,
            "admin": ADMIN,
            "acme": ACME,
            "other org": OTHER_ORG,
            "forged": FORGED,
            "expired": EXPIRED,
        }
        for name, method, path, body, status, code in cases:
            with self.subTest(who=name, method=method, path=path):
                headers = dict(who[name], **(JSON if body is not None else {}))
                got, _, value = answer(self.port, method, path, json.dumps(body) if body is not None else None, headers)
                self.assertEqual(got, status, value)
                if code:
                    self.assertEqual(value["error"]["code"], code)
                    continue
                rows = value["items"] if "items" in value else [value]
                for row in rows:
                    if "email" in row:
                        self.assertEqual(row["email"], "****", "a masked field came back")

    def test_the_document_matches_the_routes(self):
        _, _, doc = answer(self.port, "GET", "/openapi.json")
        paths = doc["paths"]
        self.assertIn("post", paths["/api/people"])
        # A read-only table documents its reads only (its writes are refused, as the case above shows).
        self.assertEqual(sorted(paths["/api/pairs"]), ["get"])
        self.assertEqual(sorted(paths["/api/pairs/{region}/{code}"]), ["get"])
        self.assertNotIn("PairsInput", doc["components"]["schemas"])
        item = paths["/api/pairs/{region}/{code}"]["get"]
        self.assertEqual([p["name"] for p in item["parameters"]], ["region", "code"])
        self.assertEqual(
            doc["components"]["schemas"]["People"]["properties"]["email"], {"type": "string", "nullable": True}
        )


class RestInput(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gen = cls.generate(
            "rest",
            ["people", "pairs", "kinds", "series"],
            bundle_name="open_api",
            mutation_policy_by_table={"people": "read_write", "kinds": "read_write"},
        )
        cls.port = cls.start(cls.gen)["port"]

    def test_bad_input_gets_a_json_4xx(self):
        cases = [
            ("GET", "/api/people/%00", None, {}, 400),
            ("GET", "/api/people?name=a%00b", None, {}, 400),
            ("GET", "/api/people/%ff", None, {}, 400),
            ("POST", "/api/people", '{"name": "a\\u0000b"}', JSON, 400),
            ("GET", "/api/people?nope=1", None, {}, 400),
            ("POST", "/api/people", '{"nope": 1}', JSON, 400),
            ("POST", "/api/people", '{"name": "x", "salary": 1e20}', JSON, 400),
            ("POST", "/api/kinds", '{"id": 60, "small": 40000}', JSON, 400),
            # A whole number no bigint holds names no row.
            ("GET", "/api/kinds/99999999999999999999", None, {}, 404),
            ("GET", "/api/kinds/abc", None, {}, 400),
            ("POST", "/api/people", '{"name": "x"}', {"content-type": "text/plain"}, 415),
            ("POST", "/api/people", '{"name": NaN}', JSON, 400),
            ("POST", "/api/people", '{"name": ', JSON, 400),
            ("POST", "/api/people", '["name"]', JSON, 400),
            ("POST", "/api/people", '{"name": null}', JSON, 400),
            ("GET", "/api/people?per_page=0", None, {}, 400),
            ("GET", "/api/people?page=-1", None, {}, 400),
            ("GET", "/api/people?limit=ten", None, {}, 400),
            ("GET", "/api/people?order=sideways", None, {}, 400),
            ("GET", "/api/pairs/eu", None, {}, 404),
            ("GET", "/api/pairs/eu/1/2", None, {}, 404),
            ("GET", "/api/nothing", None, {}, 404),
            # Lone surrogates, oversized numbers and keys, wrong types.
            ("POST", "/api/people", '{"name": "\\ud800"}', JSON, 400),
            ("POST", "/api/people", '{"\\udc00": 1}', JSON, 400),
            ("GET", "/api/people?name=%ED%A0%80", None, {}, 400),
            ("GET", "/api/kinds/" + "9" * 5000, None, {}, 404),
            ("GET", "/api/kinds/-" + "9" * 30, None, {}, 404),
            ("GET", "/api/people?page=" + "9" * 5000, None, {}, 400),
            ("GET", "/api/people?per_page=" + "9" * 5000, None, {}, 400),
            ("POST", "/api/kinds", '{"id": ' + "9" * 5000 + "}", JSON, 400),
            ("POST", "/api/kinds", '{"id": 1e999999}', JSON, 400),
            ("POST", "/api/kinds", '{"id": "12x"}', JSON, 400),
            ("POST", "/api/people", '{"name": "x", "salary": 1e999999}', JSON, 400),
            ("POST", "/api/people", '{"name": {"a": 1}}', JSON, 400),
            ("POST", "/api/kinds", '{"id": 62, "flag": "yes"}', JSON, 400),
            ("POST", "/api/kinds", '{"id": 63, "tags": "a"}', JSON, 400),
            ("PATCH", "/api/people/1", "[" * 100000, JSON, 400),
        ]
        for method, path, body, headers, status in cases:
            with self.subTest(method=method, path=path, body=body):
                got, head, raw = http(self.port, method, path, body, headers)
                self.assertEqual(got, status, raw)
                self.assertTrue(head["content-type"].startswith("application/json"))
                self.assertIn("code", json.loads(raw)["error"])

    def test_broken_requests_get_a_json_4xx(self):
        base = b"POST /api/people HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
        cases = [
            (base + b"content-length: abc\r\n\r\n{}", 400),
            (base + b"content-length: -5\r\n\r\n{}", 400),
            (base + b"transfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411),
            (b"GARBAGE\r\n\r\n", 400),
        ]
        for request, status in cases:
            with self.subTest(request=request[:60]):
                got, body = raw_http(self.port, request)
                self.assertEqual(got, status, body)
                self.assertIn("error", json.loads(body))

    def test_numbers_keep_every_digit(self):
        # 64-bit integers and decimals travel as the text of their digits, so JSON.parse keeps them.
        status, _, raw = http(self.port, "GET", "/api/kinds?sort=id")
        self.assertEqual(status, 200)

        def no_constants(name):
            raise AssertionError(f"bare {name} in the answer")

        rows = json.loads(raw, parse_float=decimal.Decimal, parse_constant=no_constants)["items"]
        by_id = {r["id"]: r for r in rows}
        first = by_id["9007199254740993"]
        self.assertEqual(first["big"], "9223372036854775807")
        self.assertEqual(first["amount"], "12345678901234567890.123456789012345678")
        self.assertEqual(first["ratio"], decimal.Decimal("0.1"))
        self.assertEqual(first["doc"], {"n": decimal.Decimal("1.10000000000000000001")})
        self.assertEqual((first["tags"], first["small"]), (["a", "b"], 7))
        self.assertIsNone(first["note"])
        self.assertEqual(
            (by_id["2"]["amount"], by_id["2"]["ratio"], by_id["3"]["ratio"]), ("NaN", "Infinity", "-Infinity")
        )
        self.assertEqual(by_id["2"]["big"], "-9223372036854775808")
        self.assertEqual(decimal.Decimal(by_id["3"]["amount"]), decimal.Decimal("1E-24"))
        status, _, raw = http(self.port, "GET", "/api/kinds/9007199254740993")
        self.assertEqual(json.loads(raw)["big"], "9223372036854775807")

        # Either form is taken in.
        for body in (
            '{"id": 70, "big": 9223372036854775806, "amount": 0.1000000000000000000001, "tags": ["x"]}',
            '{"id": "71", "big": "9223372036854775806", "amount": "0.1000000000000000000001", "tags": ["x"]}',
        ):
            status, _, raw = http(self.port, "POST", "/api/kinds", body, JSON)
            self.assertEqual(status, 201, raw)
            created = json.loads(raw, parse_float=decimal.Decimal)
            self.assertEqual((created["big"], created["amount"]), ("9223372036854775806", "0.1000000000000000000001"))

    def test_every_answer_has_its_line_in_the_log_in_order(self):
        # Clients at once, so that one turn of a server's loop answers several and writes their lines together.
        statuses = []

        def calls(client):
            conn = HTTPConnection("127.0.0.1", self.port, timeout=30)
            for n in range(25):
                conn.request("GET", f"/api/series?per_page=1&page={1000 * client + n}")
                response = conn.getresponse()
                response.read()
                statuses.append(response.status)
            conn.close()

        clients = [threading.Thread(target=calls, args=(c,)) for c in range(1, 5)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        self.assertEqual(statuses, [200] * 100)
        wanted = {
            f'"GET /api/series?per_page=1&page={1000 * c + n} HTTP/1.1" 200': (c, n)
            for c in range(1, 5)
            for n in range(25)
        }
        seen = []
        stream = self.sc.stream("servers.log_tail", {"generation_id": self.gen["generation_id"], "tail_lines": 2000})
        try:
            while len(seen) < len(wanted):
                kind, payload = stream.next()
                self.assertEqual(kind, "item", payload)
                seen += [wanted[m.group()] for m in map(_ACCESS.search, payload["lines"]) if m and m.group() in wanted]
        finally:
            stream.cancel()
        self.assertEqual(len(set(seen)), len(seen))
        for c in range(1, 5):
            self.assertEqual([n for client, n in seen if client == c], list(range(25)))

    def test_composite_keys_take_a_part_per_column(self):
        status, _, raw = http(self.port, "GET", "/api/pairs/eu/2")
        self.assertEqual((status, json.loads(raw)["label"]), (200, "eu two"))
        status, _, _ = http(self.port, "GET", "/api/pairs/us/2")
        self.assertEqual(status, 404)

    def test_paging_as_the_documentation_says(self):
        pages = [json.loads(http(self.port, "GET", f"/api/people?per_page=1&page={n}")[2])["items"] for n in (1, 2, 3)]
        self.assertEqual([len(p) for p in pages], [1, 1, 0])
        self.assertNotEqual(pages[0], pages[1])

    def test_paging_defaults_are_the_documents(self):
        _, _, raw = http(self.port, "GET", "/openapi.json")
        documented = {
            p["name"]: p["schema"]["default"]
            for p in json.loads(raw)["paths"]["/api/series"]["get"]["parameters"]
            if p["name"] in ("page", "per_page")
        }
        cases = [
            # (query, ids of the answer)
            ("", list(range(1, 1 + documented["per_page"]))),
            ("?page=2", list(range(1 + documented["per_page"], 1 + 2 * documented["per_page"]))),
            ("?per_page=5", [1, 2, 3, 4, 5]),
            ("?per_page=5000", list(range(1, 1001))),
            ("?limit=3&offset=10", [11, 12, 13]),
            ("?page=300&per_page=5", [1496, 1497, 1498, 1499, 1500]),
        ]
        for query, ids in cases:
            with self.subTest(query=query):
                status, _, raw = http(self.port, "GET", "/api/series" + query)
                self.assertEqual(status, 200, raw)
                self.assertEqual([r["id"] for r in json.loads(raw)["items"]], ids)


if __name__ == "__main__":
    unittest.main()
