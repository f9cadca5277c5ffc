"""Hostile input against the preview servers of every style: keys no column can hold answer as any
missing key does; GraphQL documents and SOAP envelopes of hostile shape, HTTP requests a proxy
could frame two ways, floods of headers, bodies and pings, and held gRPC streams get the style's
own refusal at once; and while they keep arriving normal clients keep getting their answers. One
process serves each HTTP style, so a body that held it would hold everyone."""

import contextlib
import gzip
import itertools
import json
import socket
import sys
import threading
import unittest
from pathlib import Path
from urllib.parse import quote

import hostile
from sidecar_client import RESOURCES, WAIT_S, StandInCase, http, pg_connect, raw_http

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402
from lxml import etree  # noqa: E402

# A generous bound for a loaded machine; the answers are what is checked.
NORMAL_WAIT_S = 5
ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/"
FIXTURE = """
CREATE TABLE standin.shorts (id smallint PRIMARY KEY, label text);
INSERT INTO standin.shorts VALUES (1, 'one');
CREATE TABLE standin."we""ird;tab" (id integer PRIMARY KEY, label text);
INSERT INTO standin."we""ird;tab" VALUES (1, 'odd');
"""
ODD = 'we"ird;tab'
TABLES = ["series", "shorts", ODD]
# Whole numbers a smallint key cannot hold: each names no row.
OUTSIDE = ["2147483600", "70000", "-32769", "9" * 30, "-" + "9" * 400]


def _envelope(bundle, inner, attributes=""):
    return (
        f'<?xml version="1.0"?><soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="urn:corvane:{bundle}"{attributes}>'
        f"<soap:Body>{inner}</soap:Body></soap:Envelope>"
    ).encode()


class HostileInput(StandInCase, unittest.TestCase):
    sidecar_env = {"CORVANE_PREVIEW_PROCESSES": "1", "CORVANE_PREVIEW_WORKERS": "4"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        conn = pg_connect(cls.database)
        with conn.cursor() as cur:
            cur.execute(FIXTURE)
        conn.close()
        # Writable over REST, so a write addressed by such a key is seen to miss too.
        writable = {"shorts": "read_write"}
        cls.gens = {
            style: cls.generate(style, TABLES, bundle_name=f"hostile{style}", mutation_policy_by_table=writable)
            for style in ("rest", "graphql", "grpc", "soap")
        }
        cls.ports = {style: cls.start(gen)["port"] for style, gen in cls.gens.items()}
        cls.channel = grpc.insecure_channel(f"127.0.0.1:{cls.ports['grpc']}")
        cls.addClassCleanup(cls.channel.close)
        cls.service = "hostilegrpc.HostilegrpcService"
        cls.found = grpc_runtime.ReflectionClient(cls.channel).descriptors([cls.service])

    # ---- one call of each style -------------------------------------------------------------

    def rest_get(self, table, key):
        status, _, raw = http(self.ports["rest"], "GET", f"/api/{table}/{key}")
        return status, json.loads(raw)

    def graphql(self, query, variables=None):
        body = json.dumps({"query": query, "variables": variables})
        status, _, raw = http(self.ports["graphql"], "POST", "/graphql", body, {"content-type": "application/json"})
        return status, json.loads(raw)

    def grpc_stub(self, name):
        m = self.found.service(self.service).methods_by_name[name]
        inp, out = self.found.message_class(m.input_type.full_name), self.found.message_class(m.output_type.full_name)
        kind = "stream_unary" if m.client_streaming else "unary_unary"
        return inp, getattr(self.channel, kind)(f"/{self.service}/{name}", inp.SerializeToString, out.FromString)

    def grpc_get(self, table, key):
        inp, call = self.grpc_stub(f"Get{table}")
        try:
            return grpc.StatusCode.OK, call(inp(id=key), timeout=WAIT_S)
        except grpc.RpcError as err:
            return err.code(), err.details()

    def soap(self, body):
        status, _, raw = http(self.ports["soap"], "POST", "/soap", body, {"content-type": "text/xml"})
        root = etree.fromstring(raw)
        fault = root.find(f"{{{ENVELOPE}}}Body/{{{ENVELOPE}}}Fault")
        if fault is None:
            return status, root
        return status, (fault.findtext("faultcode"), fault.findtext("faultstring"))

    def soap_get(self, table, key):
        return self.soap(_envelope("hostilesoap", f"<t:Get{table}Request><t:id>{key}</t:id></t:Get{table}Request>"))

    def normal(self, style):
        """One well-behaved call of the style, its answer checked."""
        if style == "rest":
            self.assertEqual(self.rest_get("series", 7), (200, {"id": 7, "label": "item 7"}))
        elif style == "graphql":
            self.assertEqual(
                self.graphql("{ seriesByKey(id: 7) { label } }"), (200, {"data": {"seriesByKey": {"label": "item 7"}}})
            )
        elif style == "grpc":
            code, row = self.grpc_get("Series", 7)
            self.assertEqual((code, row.label), (grpc.StatusCode.OK, "item 7"))
        else:
            status, root = self.soap_get("Series", 7)
            self.assertEqual(status, 200, root)
            self.assertEqual(root.findtext(".//{urn:corvane:hostilesoap}label"), "item 7")

    def answered_meanwhile(self, style, behaviour, count):
        with hostile.crowd(self.ports[style], behaviour, count):
            longest = hostile.normal_calls(lambda: self.normal(style), 10)
        self.assertLess(longest, NORMAL_WAIT_S)

    # ---- the HTTP road, the same for REST, GraphQL and SOAP -----------------------------------

    HTTP_PATHS = {"rest": b"/api/shorts", "graphql": b"/graphql", "soap": b"/soap"}

    def test_http_shapes_that_fool_a_proxy_get_one_4xx_and_nothing_behind_them(self):
        head = b"POST {p} HTTP/1.1\r\nhost: x\r\ncontent-type: {t}\r\n"
        # Each could frame the request behind differently for a proxy in front.
        cases = [
            ("content-length beside chunked", b"content-length: 40\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"),
            ("two content-lengths", b"content-length: 0\r\ncontent-length: 40\r\n\r\n"),
            ("chunked spelt otherwise", b"transfer-encoding: xchunked\r\n\r\n0\r\n\r\n"),
            ("chunked then identity", b"transfer-encoding: chunked, identity\r\n\r\n0\r\n\r\n"),
            ("a space before the colon", b"content-length : 40\r\n\r\n"),
            ("a folded header", b"content-length: 0\r\n transfer-encoding: chunked\r\n\r\n"),
            ("a signed length", b"content-length: +40\r\n\r\n"),
            ("a NUL in a header", b"x-a: a\0b\r\ncontent-length: 0\r\n\r\n"),
        ]
        behind = b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n"
        for style, path in self.HTTP_PATHS.items():
            start = head.replace(b"{p}", path).replace(b"{t}", b"text/xml" if style == "soap" else b"application/json")
            for name, rest in cases:
                with self.subTest(style=style, case=name):
                    status, after = raw_http(self.ports[style], start + rest + behind, end_sending=False)
                    self.assertTrue(status is not None and 400 <= status < 500, (status, after[:200]))
                    self.assertNotIn(b"HTTP/1.1 200", after)
            with self.subTest(style=style, case="while they keep arriving"):
                self.answered_meanwhile(style, hostile.repeated(start + cases[0][1] + behind), 16)

    @staticmethod
    def refused(port, request):
        """The status of the answer to a request sent whole; None when the server reset the
        connection before we read it (it stopped reading what it refused)."""

        def send():
            with contextlib.suppress(OSError):
                s.sendall(request)

        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as s:
            sender = threading.Thread(target=send)
            sender.start()
            chunks = []
            try:
                while chunk := s.recv(65536):
                    chunks.append(chunk)
            except ConnectionResetError:
                pass
            sender.join()
        head = b"".join(chunks)
        return int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else None

    def test_http_floods_are_refused_without_being_read_whole(self):
        bomb = gzip.compress(b"\0" * (64 * 1024 * 1024))
        cases = [
            ("20,000 headers", b"".join(b"x-h%d: v\r\n" % i for i in range(20_000)) + b"content-length: 0\r\n\r\n"),
            ("a 1 GiB chunked body", b"transfer-encoding: chunked\r\n\r\n40000000\r\n" + b"x" * (1 << 20)),
            ("a gzip bomb", b"content-encoding: gzip\r\ncontent-length: %d\r\n\r\n" % len(bomb) + bomb),
        ]
        for style, path in self.HTTP_PATHS.items():
            kind = b"text/xml" if style == "soap" else b"application/json"
            start = b"POST %s HTTP/1.1\r\nhost: x\r\nconnection: close\r\ncontent-type: %s\r\n" % (path, kind)
            for name, rest in cases:
                with self.subTest(style=style, case=name):
                    status = self.refused(self.ports[style], start + rest)
                    if status is not None:
                        self.assertTrue(400 <= status < 500 or (style == "soap" and status == 500), status)
                    self.normal(style)

    # ---- gRPC ---------------------------------------------------------------------------------

    def test_grpc_answers_normal_calls_while_peers_flood_pings_and_hold_streams(self):
        path = f"/{self.service}/GetSeries".encode()
        with socket.create_connection(("127.0.0.1", self.ports["grpc"]), timeout=WAIT_S) as s:
            s.sendall(hostile.h2_ping_flood())
            goaway = [p for kind, p in hostile.h2_frames(s) if kind == hostile.H2_GOAWAY]
        # The server tells the flooding peer to calm down (ENHANCE_YOUR_CALM) and closes.
        self.assertEqual([int.from_bytes(p[4:8], "big") for p in goaway], [11])
        for name, behaviour, count in [
            ("ping floods", hostile.h2_pings(), 8),
            ("300 streams held on each connection", hostile.h2_held_streams(path), 4),
        ]:
            with self.subTest(name):
                self.answered_meanwhile("grpc", behaviour, count)

    # ---- odd names ----------------------------------------------------------------------------

    def test_a_table_named_with_a_quote_and_a_semicolon_is_served_in_every_style(self):
        def served(style):
            config = json.loads((Path(self.gens[style]["source_path"]) / "api_config.json").read_text())
            return next(e for e in config["endpoints"] if e["table"] == ODD)

        e = served("rest")
        status, value = self.rest_get(quote(e["route"], safe=""), 1)
        self.assertEqual((status, value["label"]), (200, "odd"))
        e = served("graphql")["served"]
        status, value = self.graphql(f"{{ {e['graphql_by_key']}(id: 1) {{ label }} {e['graphql_list']} {{ id }} }}")
        self.assertEqual(status, 200, value)
        self.assertEqual(value["data"][e["graphql_by_key"]], {"label": "odd"})
        self.assertEqual(value["data"][e["graphql_list"]], [{"id": 1}])
        model = served("grpc")["served"]["model"]
        code, row = self.grpc_get(model, 1)
        self.assertEqual((code, row.id), (grpc.StatusCode.OK, 1))
        model = served("soap")["served"]["model"]
        status, root = self.soap_get(model, 1)
        self.assertEqual(status, 200, root)
        self.assertEqual(root.findtext(".//{urn:corvane:hostilesoap}label"), "odd")

    # ---- keys --------------------------------------------------------------------------------

    def test_keys_no_column_holds_answer_as_a_missing_key(self):
        missing = {
            "rest": self.rest_get("shorts", 2),
            "graphql": self.graphql("{ shortsByKey(id: 2) { label } }"),
            "grpc": self.grpc_get("Shorts", 2),
            "soap": self.soap_get("Shorts", 2),
        }
        self.assertEqual(missing["rest"][0], 404)
        self.assertEqual(missing["graphql"], (200, {"data": {"shortsByKey": None}}))
        self.assertEqual(missing["grpc"][0], grpc.StatusCode.NOT_FOUND)
        self.assertEqual(missing["soap"], (500, ("soap:Client", "no such row")))
        for key in OUTSIDE:
            with self.subTest(style="rest", key=key[:40]):
                self.assertEqual(self.rest_get("shorts", key), missing["rest"])
                for method, body in [("PATCH", '{"label": "x"}'), ("PUT", '{"label": "x"}'), ("DELETE", None)]:
                    status, _, _ = http(
                        self.ports["rest"], method, f"/api/shorts/{key}", body, {"content-type": "application/json"}
                    )
                    self.assertEqual(status, 404, method)
            with self.subTest(style="soap", key=key[:40]):
                self.assertEqual(self.soap_get("Shorts", key), missing["soap"])
        # GraphQL's Int and the message's int32 carry what fits 32 bits; the column holds less.
        for key in (2147483600, 70000, -32769, -(2**31)):
            with self.subTest(style="graphql", key=key):
                self.assertEqual(self.graphql(f"{{ shortsByKey(id: {key}) {{ label }} }}"), missing["graphql"])
                by_variable = self.graphql("query($id: Int!) { shortsByKey(id: $id) { label } }", {"id": key})
                self.assertEqual(by_variable, missing["graphql"])
            with self.subTest(style="grpc", key=key):
                self.assertEqual(self.grpc_get("Shorts", key), missing["grpc"])
        # Collect leaves out what it does not find.
        inp, collect = self.grpc_stub("CollectShorts")
        got = collect(iter([inp(id=70000), inp(id=1), inp(id=-40000)]), timeout=WAIT_S)
        self.assertEqual([r.id for r in got.items], [1])
        # The row that is there, and values that are not numbers at all.
        self.assertEqual(self.rest_get("shorts", 1), (200, {"id": 1, "label": "one"}))
        self.assertEqual(self.rest_get("shorts", "abc")[0], 400)
        self.assertEqual(self.rest_get("shorts", "1.5")[0], 400)
        status, value = self.graphql('{ shortsByKey(id: "abc") { label } }')
        self.assertEqual(status, 400, value)
        status, fault = self.soap_get("Shorts", "abc")
        self.assertEqual((status, fault[0]), (500, "soap:Client"))
        self.assertNotEqual(fault, missing["soap"][1])

    # ---- GraphQL -----------------------------------------------------------------------------

    @staticmethod
    def nested(levels):
        """A valid query whose selections nest `levels` deep (introspection types nest without end)."""
        return '{ __type(name: "Query") ' + "{ ofType " * (levels - 2) + "{ name }" + " }" * (levels - 2) + " }"

    @staticmethod
    def chained(levels):
        """The same depth reached through a chain of fragments, each of one level."""
        fragments = [f"fragment F{i} on __Type {{ ofType {{ ...F{i + 1} }} }}" for i in range(levels - 2)]
        fragments.append(f"fragment F{levels - 2} on __Type {{ name }}")
        return '{ __type(name: "Query") { ...F0 } } ' + " ".join(fragments)

    def test_graphql_refuses_hostile_documents_with_a_short_reason(self):
        cases = [
            ("a by-key literal of 5,000 digits", "{ shortsByKey(id: %s) { label } }" % ("9" * 5000), "Int"),
            ("a limit of 5,000 digits", "{ series(limit: -%s) { id } }" % ("9" * 5000), "Int"),
            ("a literal past 32 bits", "{ seriesByKey(id: 2147483648) { id } }", "Int"),
            (
                "fragments that spread each other",
                "{ series { ...A } } fragment A on Series { id ...B } fragment B on Series { label ...A }",
                "spreads itself",
            ),
            ("a fragment that spreads itself", "{ series { ...A } } fragment A on Series { ...A }", "spreads itself"),
            ("selections 300 deep", self.nested(300), "deeper than 32"),
            ("selections 33 deep", self.nested(33), "deeper than 32"),
            ("33 deep through fragments", self.chained(33), "deeper than 32"),
            ("lists 300 deep", "{ series(limit: %s1%s) { id } }" % ("[" * 300, "]" * 300), "deeper than 32"),
            ("braces inside a string nest nothing", '{ series(limit: "%s") { id } }' % ("{" * 300), "Int"),
        ]
        for name, query, reason in cases:
            with self.subTest(name):
                status, value = self.graphql(query)
                self.assertEqual(status, 400, value)
                (error,) = value["errors"]
                self.assertIn(reason, error["message"])
                self.assertLess(len(error["message"]), 200)
        for name, query in [("32 deep", self.nested(32)), ("32 deep through fragments", self.chained(32))]:
            with self.subTest(name):
                status, value = self.graphql(query)
                self.assertEqual(status, 200, value)
                self.assertEqual(value["data"]["__type"]["ofType"], None)
        # Fragments spread twice over two roads are no cycle.
        diamond = (
            "{ seriesByKey(id: 3) { ...A } } fragment A on Series { ...B ...C } "
            "fragment B on Series { ...D } fragment C on Series { ...D } fragment D on Series { label }"
        )
        self.assertEqual(self.graphql(diamond), (200, {"data": {"seriesByKey": {"label": "item 3"}}}))
        status, value = self.graphql("{ series { ...Nowhere } }")
        self.assertEqual(status, 400, value)
        self.assertIn("Nowhere", value["errors"][0]["message"])
        readme = (Path(self.gens["graphql"]["source_path"]) / "README.md").read_text()
        self.assertIn("nest 32 levels deep", readme)
        aliases = " ".join(f"a{i}: seriesByKey(id: {i + 1}) {{ label }}" for i in range(1000))
        status, value = self.graphql("{ %s }" % aliases)
        self.assertEqual((status, value["data"]["a999"]), (200, {"label": "item 1000"}))

    def test_graphql_answers_normal_clients_while_hostile_documents_arrive(self):
        for name, query in [
            ("cyclic fragments", "{ series { ...A } } fragment A on Series { ...B } fragment B on Series { ...A }"),
            ("selections 300 deep", self.nested(300)),
            ("a literal of 5,000 digits", "{ shortsByKey(id: %s) { label } }" % ("9" * 5000)),
        ]:
            with self.subTest(name):
                # Each one distinct, so none is answered from the cache of documents.
                numbers = itertools.count()

                def request(query=query):
                    body = json.dumps({"query": f"{query} # {next(numbers)}"}).encode()
                    return hostile.post(b"/graphql", b"application/json", body)

                self.answered_meanwhile("graphql", hostile.repeated(request), 16)

    # ---- SOAP --------------------------------------------------------------------------------

    def get_series(self, attributes="", inner="<t:id>7</t:id>"):
        return f"<t:GetSeriesRequest{attributes}>{inner}</t:GetSeriesRequest>"

    def test_soap_refuses_hostile_shapes_before_parsing_them(self):
        attrs = lambda n: "".join(f' a{i}="1"' for i in range(n))  # noqa: E731
        bomb = (
            '<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa">'
            + "".join(f'<!ENTITY {c} "{("&" + p + ";") * 10}">' for p, c in zip("abcdefg", "bcdefgh"))
            + "]>"
        )
        bundle = "hostilesoap"
        cases = [
            (
                "95,000 attributes in 1 MiB",
                _envelope(bundle, self.get_series(attrs(95_000))),
                "more than 256 attributes",
            ),
            ("257 attributes", _envelope(bundle, self.get_series(attrs(257))), "more than 256 attributes"),
            (
                "257 attributes in single quotes, one a line",
                _envelope(bundle, self.get_series("".join(f"\n\tb{i} = 'x'" for i in range(257)))),
                "more than 256 attributes",
            ),
            (
                "1,025 attributes over five elements",
                _envelope(bundle, self.get_series(inner=f"<t:x{attrs(205)}/>" * 5 + "<t:id>7</t:id>")),
                "more than 1024 attributes",
            ),
            (
                "10,001 elements",
                _envelope(bundle, self.get_series(inner="<t:x/>" * 10_001)),
                "more than 10000 elements",
            ),
            ("65 levels", _envelope(bundle, self.get_series(inner="<t:x>" * 62 + "</t:x>" * 62)), "deeper than 64"),
            ("a text of 65,537", _envelope(bundle, self.get_series(inner=f"<t:id>{'7' * 65537}</t:id>")), "longer"),
            ("an attribute of 65,537", _envelope(bundle, self.get_series(f' a="{"x" * 65537}"')), "longer"),
            (
                "references that expand past the text limit",
                _envelope(bundle, self.get_series(inner="<t:id>" + "&amp;" * 70_000 + "</t:id>")),
                "longer",
            ),
            ("an encoding expat lacks", b'<?xml version="1.0" encoding="Shift_JIS"?><x/>', "not well-formed"),
            # What held before: entities are never expanded nor fetched.
            ("an XML bomb", (bomb + "<x>&h;</x>").encode(), "not well-formed"),
            (
                "an external entity",
                b'<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x>&e;</x>',
                "send a SOAP 1.1 envelope",
            ),
        ]
        for name, body, reason in cases:
            with self.subTest(name):
                self.assertLessEqual(len(body), 1024 * 1024)
                status, fault = self.soap(body)
                self.assertEqual(status, 500, fault)
                self.assertIn(fault[0], ("soap:Client", "soap:VersionMismatch"))
                self.assertIn(reason, fault[1])
        readme = (Path(self.gens["soap"]["source_path"]) / "README.md").read_text()
        self.assertIn("10,000 elements nested 64 levels deep, 256 attributes on an\nelement and 1,024 in all", readme)
        self.assertIn("65,536 characters", readme)
        # At the limits the call is answered.
        at_limits = self.get_series(attrs(256), "<t:x>" * 60 + "</t:x>" * 60 + "<t:id>7</t:id>")
        status, root = self.soap(_envelope(bundle, at_limits))
        self.assertEqual(status, 200, root)
        self.assertEqual(root.findtext(".//{urn:corvane:hostilesoap}label"), "item 7")

    def test_soap_answers_normal_callers_while_16_hostile_bodies_arrive(self):
        attrs = "".join(f' a{i}="1"' for i in range(95_000))
        body = _envelope("hostilesoap", self.get_series(attrs))
        self.answered_meanwhile("soap", hostile.repeated(hostile.post(b"/soap", b"text/xml", body)), 16)


if __name__ == "__main__":
    unittest.main()
