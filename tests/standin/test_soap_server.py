"""The SOAP preview server of a generated bundle on PostgreSQL and MariaDB, called by a standard
WSDL client (zeep) for every operation its WSDL names, every answer validated against the WSDL's
schema and every value compared with the database; then hostile envelopes, HTTP misuse, tokens and
slow or stuck clients."""

import base64
import datetime
import decimal
import json
import math
import re
import sys
import unittest

import test_tokens  # the token cases every style is held to
from sidecar_client import ADMIN_READS_PEOPLE, FIXTURES, ROOT, WAIT_S, MySqlCase, StandInCase, http, raw_http

sys.path.insert(0, str(ROOT / "tests" / "conformance"))
from soap_client import ENVELOPE, SoapClient, SoapFault  # noqa: E402
from lxml import etree  # noqa: E402

_DURATION = re.compile(r"(-?)(\d+):(\d\d):(\d\d)(?:\.(\d+))?")


def _duration(text):
    sign, h, m, s, frac = _DURATION.fullmatch(text).groups()
    span = datetime.timedelta(
        hours=int(h), minutes=int(m), seconds=int(s), microseconds=int((frac or "0").ljust(6, "0"))
    )
    return -span if sign else span


def same(db, got, json_column=False, json_as_text=False):
    """Whether the server's value stands for the database's value; a JSON column's value is JSON
    text on the wire and, from some drivers, in the database's answer too."""
    if db is None or got is None:
        return db is None and got is None
    if json_column:
        parsed = json.loads(db, parse_float=decimal.Decimal) if json_as_text else db
        return parsed == json.loads(got, parse_float=decimal.Decimal)
    if isinstance(db, (list, tuple)):
        return isinstance(got, list) and len(db) == len(got) and all(same(d, g) for d, g in zip(db, got))
    if isinstance(got, bool):
        return got == (bool(int.from_bytes(db, "big")) if isinstance(db, bytes) else bool(db))
    if isinstance(db, (decimal.Decimal, float)) and isinstance(got, (decimal.Decimal, float)):
        if math.isnan(db):
            return math.isnan(got)
        return got == db
    if isinstance(db, (bytes, memoryview)):
        return got == bytes(db)
    if isinstance(db, (datetime.datetime, datetime.date, datetime.time)):
        return type(db).fromisoformat(got) == db
    if isinstance(db, datetime.timedelta):
        return _duration(got) == db
    if isinstance(db, (set, frozenset)):
        return set(filter(None, got.split(","))) == db
    return got == db


class SoapConformance:
    """Every operation through zeep, against the rows the database itself gives."""

    # {operation: (table, key columns)}; JSON columns compare as JSON.
    OPERATIONS = {
        "ListWide": ("wide", ["id"]),
        "GetWide": ("wide", ["id"]),
        "ListPairs": ("pairs", ["region", "code"]),
        "GetPairs": ("pairs", ["region", "code"]),
    }
    JSON_COLUMNS = {"doc"}
    JSON_AS_TEXT = False

    def rows_of(self, table, keys):
        raise NotImplementedError

    def compare(self, table, db_row, got):
        self.assertEqual(set(got), set(db_row), table)
        for column, value in db_row.items():
            self.assertTrue(
                same(value, got[column], column in self.JSON_COLUMNS, self.JSON_AS_TEXT),
                f"{table}.{column}: {value!r} != {got[column]!r}",
            )

    def test_every_operation_answers_the_rows_of_the_database(self):
        operations = self.client.operations()
        self.assertEqual(set(operations), set(self.OPERATIONS))
        for operation, (table, keys) in self.OPERATIONS.items():
            db_rows = self.rows_of(table, keys)
            with self.subTest(operation=operation):
                if operation.startswith("List"):
                    got = self.client.call(operation, limit=1000)
                    self.assertEqual(len(got), len(db_rows))
                    for db_row, row in zip(db_rows, got):
                        self.compare(table, db_row, row)
                    paged = self.client.call(operation, limit=1, offset=1)
                    self.assertEqual([r[keys[0]] for r in paged], [db_rows[1][keys[0]]])
                else:
                    self.assertEqual(operations[operation], keys)
                    for db_row in db_rows:
                        (row,) = self.client.call(operation, **{k: db_row[k] for k in keys})
                        self.compare(table, db_row, row)

    def test_a_missing_row_and_a_bad_key_are_client_faults(self):
        get = next(op for op, (_, keys) in self.OPERATIONS.items() if op.startswith("Get") and keys == ["id"])
        with self.assertRaises(SoapFault) as missing:
            self.client.call(get, id=999999)
        self.assertEqual((missing.exception.status, missing.exception.code), (500, "soap:Client"))


class SoapOnPostgres(SoapConformance, StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.conn = cls.connect(load=FIXTURES / "soap_kinds.sql")
        cls.addClassCleanup(cls.conn.close)
        cls.gen = cls.generate("soap", ["wide", "pairs"], bundle_name="soap_pg")
        cls.port = cls.start(cls.gen)["port"]
        cls.client = SoapClient(f"http://127.0.0.1:{cls.port}/?wsdl")
        cls.addClassCleanup(cls.client.close)

    @classmethod
    def connect(cls, load):
        import psycopg2
        import psycopg2.extensions
        import psycopg2.extras

        conn = psycopg2.connect(
            host=cls.db["host"],
            port=int(cls.db["port"]),
            dbname=cls.database,
            user=cls.db["username"],
            password=cls.db["password"],
        )
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(load.read_text(encoding="utf-8"))
        loads = lambda s: json.loads(s, parse_float=decimal.Decimal)  # noqa: E731
        psycopg2.extras.register_default_jsonb(conn, loads=loads)
        with conn.cursor() as cur:
            cur.execute("SELECT 'standin.mood[]'::regtype::oid")
            mood_array = psycopg2.extensions.new_array_type((cur.fetchone()[0],), "mood[]", psycopg2.STRING)
        psycopg2.extensions.register_type(mood_array, conn)
        # Intervals as the database writes them, months and days kept apart, as the server sends them.
        interval = psycopg2.extensions.new_type((1186,), "INTERVAL_TEXT", lambda value, cursor: value)
        psycopg2.extensions.register_type(interval, conn)
        return conn

    def rows_of(self, table, keys):
        with self.conn.cursor() as cur:
            cur.execute(f"SELECT * FROM standin.{table} ORDER BY {', '.join(keys)}")
            names = [d[0] for d in cur.description]
            return [dict(zip(names, r)) for r in cur.fetchall()]

    def envelope(self, inner, action=None):
        text = (
            f'<?xml version="1.0"?><soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="urn:corvane:soap_pg">'
            f"<soap:Body>{inner}</soap:Body></soap:Envelope>"
        )
        headers = {"content-type": "text/xml; charset=utf-8"}
        if action is not None:
            headers["soapaction"] = action
        status, _, raw = http(self.port, "POST", "/soap", text, headers)
        return status, etree.fromstring(raw)

    def test_documents_declare_every_type_they_name(self):
        wsdl = etree.fromstring(self.client.wsdl_text)
        declared = {n.get("name") for n in wsdl.iter("{http://www.w3.org/2001/XMLSchema}*") if n.get("name")}
        named = {
            t.split(":")[1]
            for t in wsdl.xpath("//xsd:*/@type", namespaces={"xsd": "http://www.w3.org/2001/XMLSchema"})
            if t.startswith("tns:")
        }
        self.assertLessEqual(named, declared)
        self.assertIn("Base64Text", wsdl.findtext(".//{http://www.w3.org/2001/XMLSchema}documentation"))
        # The bundle's own file is the document the server hands out, but for the address.
        on_disk = (self.gen["source_path"] + "/service.wsdl", "http://127.0.0.1:8080/soap")
        with open(on_disk[0], encoding="utf-8") as f:
            text = f.read().replace(on_disk[1], f"http://127.0.0.1:{self.port}/soap")
        self.assertEqual(text.encode("utf-8"), self.client.wsdl_text)

    def test_values_xml_cannot_carry_travel_as_marked_base64(self):
        _, root = self.envelope("<t:GetWideRequest><t:id>3</t:id></t:GetWideRequest>")
        label = root.find(".//{urn:corvane:soap_pg}label")
        self.assertEqual(label.get("{http://www.w3.org/2001/XMLSchema-instance}type"), "tns:Base64Text")
        self.assertEqual(base64.b64decode(label.text), b"bell\x01 cr\r lf\n tab\t <&> ]]>")
        # A carriage return alone is escaped, so it does not come back as a line feed.
        (row,) = self.client.call("GetWide", id=4)
        self.assertEqual(row["label"], "only cr\r")
        # And a key may be sent the same way.
        _, root = self.envelope(
            '<t:GetPairsRequest><t:region xsi:type="t:Base64Text" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">ZXU=</t:region><t:code>2</t:code>'
            "</t:GetPairsRequest>"
        )
        self.assertEqual(root.findtext(".//{urn:corvane:soap_pg}label"), "eu two")

    def test_the_soap_action_is_optional_and_must_name_the_body(self):
        body = "<t:GetPairsRequest><t:region>eu</t:region><t:code>1</t:code></t:GetPairsRequest>"
        cases = [
            (None, 200),
            ('""', 200),
            ('"urn:corvane:soap_pg#GetPairs"', 200),
            ("GetPairs", 200),
            ('"urn:corvane:soap_pg#ListWide"', 500),
            ("nonsense", 500),
        ]
        for action, status in cases:
            with self.subTest(action=action):
                got, root = self.envelope(body, action)
                self.assertEqual(got, status, etree.tostring(root))
                if status != 200:
                    self.assertEqual(root.findtext(f".//{{{ENVELOPE}}}Fault/faultcode"), "soap:Client")
        # The bare operation names of earlier bundles still answer.
        got, root = self.envelope("<t:GetPairs><t:region>us</t:region><t:code>1</t:code></t:GetPairs>")
        self.assertEqual((got, root.findtext(".//{urn:corvane:soap_pg}label")), (200, "us one"))

    def test_bad_envelopes_get_faults_never_a_dropped_connection(self):
        get = "<t:GetWideRequest>{}</t:GetWideRequest>"
        cases = [
            ("not xml", b"<not xml", 500, "soap:Client"),
            (
                "entity",
                b'<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x>&e;</x>',
                500,
                "soap:VersionMismatch",
            ),
            (
                "SOAP 1.2",
                b'<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body/></e:Envelope>',
                500,
                "soap:VersionMismatch",
            ),
            ("no operation", "", 500, "soap:Client"),
            (
                "header it must understand",
                f'<soap:Envelope xmlns:soap="{ENVELOPE}"><soap:Header><s:Session xmlns:s="urn:x" '
                'soap:mustUnderstand="1">1</s:Session></soap:Header><soap:Body/></soap:Envelope>'.encode(),
                500,
                "soap:MustUnderstand",
            ),
            ("unknown operation", "<t:DropWideRequest/>", 500, "soap:Client"),
            ("other namespace", '<GetWideRequest xmlns="urn:other"><id>1</id></GetWideRequest>', 500, "soap:Client"),
            ("missing key", get.format(""), 500, "soap:Client"),
            (
                "nil key",
                get.format('<t:id xsi:nil="true" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"/>'),
                500,
                "soap:Client",
            ),
            ("text key", get.format("<t:id>abc</t:id>"), 500, "soap:Client"),
            ("empty key", get.format("<t:id/>"), 500, "soap:Client"),
            ("5000 digits", get.format(f"<t:id>{'9' * 5000}</t:id>"), 500, "soap:Client"),
            ("past 64 bits", get.format("<t:id>9223372036854775808</t:id>"), 500, "soap:Client"),
            ("control character", get.format("<t:id>&#1;</t:id>"), 500, "soap:Client"),
            (
                "lone surrogate",
                "<t:GetPairsRequest><t:region>&#xD800;</t:region><t:code>1</t:code></t:GetPairsRequest>",
                500,
                "soap:Client",
            ),
            (
                "bad base64 key",
                '<t:GetPairsRequest><t:region xsi:type="t:Base64Text" xmlns:xsi='
                '"http://www.w3.org/2001/XMLSchema-instance">%%</t:region><t:code>1</t:code></t:GetPairsRequest>',
                500,
                "soap:Client",
            ),
            ("negative limit", "<t:ListWideRequest><t:limit>-4</t:limit></t:ListWideRequest>", 500, "soap:Client"),
            (
                "huge limit",
                f"<t:ListWideRequest><t:limit>{'9' * 400}</t:limit></t:ListWideRequest>",
                500,
                "soap:Client",
            ),
        ]
        for name, inner, status, code in cases:
            with self.subTest(name):
                if isinstance(inner, bytes):
                    got, _, raw = http(self.port, "POST", "/soap", inner, {"content-type": "text/xml"})
                    root = etree.fromstring(raw)
                else:
                    got, root = self.envelope(inner)
                self.assertEqual(got, status)
                fault = root.find(f"{{{ENVELOPE}}}Body/{{{ENVELOPE}}}Fault")
                self.assertEqual(fault.findtext("faultcode"), code)
                self.assertNotRegex(fault.findtext("faultstring"), r"Traceback|Error|/etc/passwd|root:")

    def test_http_misuse_gets_a_fault_with_the_http_status(self):
        good = '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body/></soap:Envelope>'
        cases = [
            ("wrong type", "POST", "/soap", good, {"content-type": "application/json"}, 415),
            ("wrong path", "POST", "/elsewhere", good, {"content-type": "text/xml"}, 404),
        ]
        for name, method, path, body, headers, status in cases:
            with self.subTest(name):
                got, _, raw = http(self.port, method, path, body, headers)
                self.assertEqual(got, status)
                self.assertEqual(etree.fromstring(raw).findtext(f".//{{{ENVELOPE}}}Fault/faultcode"), "soap:Client")
        head = b"POST /soap HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %s\r\n\r\n"
        for length, status in [(b"12x", 400), (b"2000000", 413)]:
            with self.subTest(length=length):
                got, raw = raw_http(self.port, head % length)
                self.assertEqual(got, status)
                self.assertIsNotNone(etree.fromstring(raw).find(f".//{{{ENVELOPE}}}Fault"))


class SoapOnMariaDb(SoapConformance, MySqlCase, unittest.TestCase):
    JSON_AS_TEXT = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        gen = cls.sc.call(
            "gen.generate",
            {
                "api_type": "soap",
                "table_names": ["wide", "pairs"],
                "schemas": ["corvane_lab"] * 2,
                "bundle_name": "soap_my",
            },
        )
        start = {"table_name": "wide", "api_type": "soap", "generation_id": gen["generation_id"], "db_config": cls.db}
        cls.port = cls.sc.call("servers.start", dict(start, display_name=None))["port"]
        cls.client = SoapClient(f"http://127.0.0.1:{cls.port}/?wsdl")
        cls.addClassCleanup(cls.client.close)

    def rows_of(self, table, keys):
        import pymysql

        conn = pymysql.connect(
            host=self.db["host"],
            port=int(self.db["port"]),
            user=self.db["username"],
            password=self.db["password"],
            database="corvane_lab",
            charset="utf8mb4",
        )
        try:
            with conn.cursor() as cur:
                cur.execute(f"SELECT * FROM {table} ORDER BY {', '.join(keys)}")
                names = [d[0] for d in cur.description]
                return [dict(zip(names, r)) for r in cur.fetchall()]
        finally:
            conn.close()


if __name__ == "__main__":
    unittest.main()


class SoapTokens(StandInCase, unittest.TestCase):
    """The access rules, masks and token checks of every style hold in SOAP, refusals as client faults."""

    sidecar_env = {"CORVANE_PREVIEW_JWT_SECRET": test_tokens.SECRET}
    POLICY = ADMIN_READS_PEOPLE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        gen = cls.generate("soap", ["people"], bundle_name="soap_guarded", abac_policy=cls.POLICY)
        cls.port = cls.start(gen)["port"]

    def list_people(self, authorization=None):
        text = (
            f'<soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="urn:corvane:soap_guarded"><soap:Body>'
            "<t:ListPeopleRequest/></soap:Body></soap:Envelope>"
        )
        headers = {"content-type": "text/xml"}
        if authorization is not None:
            headers["authorization"] = authorization
        status, _, raw = http(self.port, "POST", "/soap", text, headers)
        root = etree.fromstring(raw)
        fault = root.find(f".//{{{ENVELOPE}}}Fault")
        return status, root, None if fault is None else (fault.findtext("faultcode"), fault.findtext("faultstring"))

    def test_tokens_as_every_style_checks_them(self):
        for case, authorization, accepted in test_tokens.cases():
            with self.subTest(case=case):
                status, root, fault = self.list_people(authorization)
                if accepted:
                    self.assertEqual((status, fault), (200, None))
                    emails = {e.text for e in root.iter("{urn:corvane:soap_guarded}email")}
                    self.assertEqual(emails, {"****"})
                else:
                    self.assertEqual((status, fault), (401, ("soap:Client", test_tokens.REFUSED)))

    def test_a_caller_no_rule_allows_gets_a_client_fault(self):
        for name, authorization in [
            ("no token", None),
            ("another role", "Bearer " + test_tokens.token({"role": "guest"})),
        ]:
            with self.subTest(name):
                status, _, fault = self.list_people(authorization)
                self.assertEqual((status, fault[0]), (500, "soap:Client"))


class SoapHostileClients(StandInCase, unittest.TestCase):
    """Slow and stuck clients hold connections while normal callers keep being answered; the held
    ones end with a fault once their deadline passes (deadlines shortened for the test)."""

    sidecar_env = {"CORVANE_PREVIEW_HEADER_S": "2", "CORVANE_PREVIEW_BODY_S": "2", "CORVANE_PREVIEW_IDLE_S": "2"}
    CALL = (
        f'<soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="urn:corvane:soap_hostile"><soap:Body>'
        "<t:GetPairsRequest><t:region>eu</t:region><t:code>1</t:code></t:GetPairsRequest></soap:Body></soap:Envelope>"
    )

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.port = cls.start(cls.generate("soap", ["pairs"], bundle_name="soap_hostile"))["port"]

    def normal_calls_answer(self, count=5):
        for _ in range(count):
            status, _, raw = http(self.port, "POST", "/soap", self.CALL, {"content-type": "text/xml"})
            self.assertEqual(status, 200, raw)
            self.assertEqual(etree.fromstring(raw).findtext(".//{urn:corvane:soap_hostile}label"), "eu one")

    def held(self, count, first_bytes):
        import socket

        out = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT_S)
            self.addCleanup(s.close)
            if first_bytes:
                s.sendall(first_bytes)
            out.append(s)
        return out

    @staticmethod
    def answer_of(s):
        """The status and body the server sends before it closes the connection."""
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
        head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
        return (int(head.split(b" ", 2)[1]) if head else None), body

    def test_held_connections_delay_no_one_and_end_with_a_fault(self):
        cases = [
            # (case, connections, bytes sent before going quiet, status they end with or None for a plain close)
            ("headers never finished", 32, b"POST /soap HTTP/1.1\r\nHost: x\r\nContent-Ty", 408),
            (
                "body never finished",
                32,
                b"POST /soap HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 900\r\n\r\n<s",
                408,
            ),
            ("idle after connecting", 32, b"", None),
        ]
        for case, count, first_bytes, status in cases:
            with self.subTest(case):
                sockets = self.held(count, first_bytes)
                self.normal_calls_answer()
                for s in sockets[:2]:
                    got, body = self.answer_of(s)
                    self.assertEqual(got, status)
                    if status is not None:
                        self.assertIsNotNone(etree.fromstring(body).find(f".//{{{ENVELOPE}}}Fault"))

    def test_two_hundred_concurrent_callers_are_all_answered(self):
        from concurrent.futures import ThreadPoolExecutor

        def call(_):
            status, _, raw = http(self.port, "POST", "/soap", self.CALL, {"content-type": "text/xml"})
            return status, etree.fromstring(raw).findtext(".//{urn:corvane:soap_hostile}label")

        with ThreadPoolExecutor(200) as pool:
            answers = list(pool.map(call, range(200)))
        self.assertEqual(answers, [(200, "eu one")] * 200)

    def test_more_connections_of_one_peer_than_allowed(self):
        # Past the cap a new connection takes the place of the one that has waited longest.
        self.held(300, b"")
        self.normal_calls_answer()

    def test_an_oversized_body_is_refused_at_once(self):
        (s,) = self.held(1, b"POST /soap HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 10000000\r\n\r\n")
        status, body = self.answer_of(s)
        self.assertEqual(status, 413)
        self.assertEqual(etree.fromstring(body).findtext(f".//{{{ENVELOPE}}}Fault/faultcode"), "soap:Client")
