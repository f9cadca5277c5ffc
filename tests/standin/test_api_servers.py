"""GraphQL, gRPC and SOAP preview servers of generated bundles, called with real clients, and their
documents checked by real parsers (protoc, graphql-core, an XML schema, JSON)."""

import decimal
import json
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from sidecar_client import ADMIN_READS_PEOPLE, RESOURCES, StandInCase, bundle_check, http

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402
from graphql import build_ast_schema, parse  # noqa: E402
from lxml import etree  # noqa: E402

ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/"
WSDL_NS = "http://schemas.xmlsoap.org/wsdl/"
XSD_NS = "http://www.w3.org/2001/XMLSchema"


class GraphqlServer(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gen = cls.generate("graphql", ["kinds", "pairs"], bundle_name="gql_api")
        cls.port = cls.start(cls.gen)["port"]

    def post(self, query, variables=None, headers=None):
        body = json.dumps({"query": query, "variables": variables})
        status, _, raw = http(self.port, "POST", "/graphql", body, headers or {"content-type": "application/json"})
        return status, json.loads(raw, parse_float=decimal.Decimal)

    def test_schema_parses_and_states_nullability(self):
        text = (Path(self.gen["source_path"]) / "schema.graphql").read_text()
        schema = build_ast_schema(parse(text))
        kinds = schema.get_type("Kinds").fields
        self.assertEqual(str(kinds["id"].type), "BigInt!")
        self.assertEqual(str(kinds["tags"].type), "[String]")
        self.assertEqual(str(kinds["note"].type), "String")
        self.assertEqual(str(kinds["flag"].type), "Boolean!")
        args = schema.get_query_type().fields["pairsByKey"].args
        self.assertEqual(sorted(args), ["code", "region"])

    def test_queries_list_and_by_key_with_exact_numbers(self):
        status, value = self.post(
            "{ kinds(limit: 5) { id big amount ratio tags } " 'pairsByKey(region: "eu", code: 2) { label } }'
        )
        self.assertEqual(status, 200, value)
        # 64-bit integers and decimals as the text of their digits.
        rows = {r["id"]: r for r in value["data"]["kinds"]}
        self.assertEqual(rows["9007199254740993"]["big"], "9223372036854775807")
        self.assertEqual(rows["9007199254740993"]["amount"], "12345678901234567890.123456789012345678")
        self.assertEqual(rows["2"]["amount"], "NaN")
        self.assertEqual(value["data"]["pairsByKey"], {"label": "eu two"})
        status, value = self.post(
            "query($r: String!, $c: Int!) { pairsByKey(region: $r, code: $c) { label } }", {"r": "us", "c": 1}
        )
        self.assertEqual(value["data"]["pairsByKey"], {"label": "us one"})
        status, value = self.post('query($c: Int = 2) { pairsByKey(region: "eu", code: $c) { label } }', {"c": None})
        self.assertEqual(value["data"]["pairsByKey"], {"label": "eu two"})
        status, raw = http(self.port, "GET", "/graphql?query=%7B%20pairs%20%7B%20code%20%7D%20%7D")[::2]
        self.assertEqual(len(json.loads(raw)["data"]["pairs"]), 3)

    def test_the_database_written_answer_matches_the_executor(self):
        # __typename sends a query through the resolvers; without it the database writes the rows.
        fields = "id big amount ratio tags note flag doc small"
        _, fast = self.post(f'{{ kinds(limit: 5) {{ {fields} }} one: kindsByKey(id: "2") {{ {fields} }} }}')
        _, slow = self.post(
            f'{{ kinds(limit: 5) {{ __typename {fields} }} one: kindsByKey(id: "2") {{ __typename {fields} }} }}'
        )
        for row in slow["data"]["kinds"] + [slow["data"]["one"]]:
            del row["__typename"]
        self.assertEqual(fast, slow)
        self.assertEqual(fast["data"]["one"]["ratio"], "Infinity")

    def test_a_name_asked_twice_is_answered_once(self):
        def once(pairs):
            names = [k for k, _ in pairs]
            self.assertEqual(len(names), len(set(names)), names)
            return dict(pairs)

        # (query, the keys of each row of kinds): repeats merge, as the executor merges them.
        cases = [
            ("{ kinds(limit: 2) { id id big } }", ["id", "big"]),
            ("{ kinds(limit: 2) { id } kinds(limit: 2) { big } }", ["id", "big"]),
            ("{ kinds(limit: 2) { b: big b: big id } }", ["b", "id"]),
        ]
        for query, keys in cases:
            with self.subTest(query=query):
                body = json.dumps({"query": query})
                status, _, raw = http(self.port, "POST", "/graphql", body, {"content-type": "application/json"})
                self.assertEqual(status, 200, raw)
                rows = json.loads(raw, object_pairs_hook=once)["data"]["kinds"]
                self.assertEqual([list(r) for r in rows], [keys] * 2)

    def in_bundle(self, script, requests=None):
        return bundle_check(script, self.gen["source_path"], self.db, stdin=json.dumps(requests))

    def test_a_query_text_used_again_is_not_parsed_again(self):
        eu = '{ pairsByKey(region: "eu", code: 2) { label } }'
        by_variables = "query($r: String!, $c: Int!) { pairsByKey(region: $r, code: $c) { label } }"
        # (query, variables, status, the answer's data or None where it has errors, times parsed)
        cases = [
            (eu, None, 200, {"pairsByKey": {"label": "eu two"}}, 1),
            (eu, None, 200, {"pairsByKey": {"label": "eu two"}}, 0),
            # Its key written anew: a text of the same shape, read without the parser.
            ('{ pairsByKey(region: "us", code: 1) { label } }', None, 200, {"pairsByKey": {"label": "us one"}}, 0),
            ('{ pairsByKey(region: "eu", code: 3) { label } }', None, 200, {"pairsByKey": None}, 0),
            (by_variables, {"r": "us", "c": 1}, 200, {"pairsByKey": {"label": "us one"}}, 1),
            (by_variables, {"r": "eu", "c": 1}, 200, {"pairsByKey": {"label": "eu one"}}, 0),
            # A literal its argument cannot take, or of another kind, is refused as the validation words it.
            ('{ pairsByKey(region: "eu", code: 2147483648) { label } }', None, 400, None, 1),
            ('{ pairsByKey(region: "eu", code: "2") { label } }', None, 400, None, 1),
            # One the planned road leaves to the executor is answered by the executor.
            ("{ kinds(limit: 0) { flag } }", None, 200, {"kinds": []}, 1),
            ("{ kinds(limit: -1) { flag } }", None, 200, None, 1),
        ]
        found = self.in_bundle("graphql_documents_check.py", [{"query": q, "variables": v} for q, v, *_ in cases])
        for (query, variables, status, data, parsed), got in zip(cases, found):
            with self.subTest(query=query, variables=variables):
                self.assertEqual(got["status"], status, got["answer"])
                if data is None:
                    self.assertTrue(got["answer"]["errors"][0]["message"])
                else:
                    self.assertEqual(got["answer"], {"data": data})
                self.assertEqual((got["parsed"], got["validated"]), (parsed, parsed))
        # A text in use stays while more others than the cache holds come and go.
        used = "{ pairs { label } }"
        requests = [{"query": used if n % 30 == 0 else f"{{ a{n}: pairs {{ code }} }}"} for n in range(600)]
        found = self.in_bundle("graphql_documents_check.py", requests)
        self.assertEqual([r["parsed"] for r in found[::30]], [1] + [0] * 19)
        self.assertEqual(sum(r["parsed"] for r in found), 581)

    def test_a_texts_literals_are_read_as_the_lexer_reads_them(self):
        found = self.in_bundle("graphql_shapes_check.py")
        self.assertGreater(found["accepted"], 1000)
        self.assertEqual(found["differ"], [])

    def test_bad_queries_get_errors(self):
        cases = [
            ("{ nope }", 400),
            ("{ kinds(limit: -1) { id } }", 200),
            ('{ pairsByKey(region: "eu") { label } }', 400),
            ("", 400),
        ]
        for query, status in cases:
            with self.subTest(query=query):
                got, value = self.post(query)
                self.assertEqual(got, status, value)
                self.assertTrue(value["errors"][0]["message"])
        got, _, _ = http(
            self.port, "POST", "/graphql", '{"query": "{ pairs { code } }"}', {"content-type": "text/plain"}
        )
        self.assertEqual(got, 415)

    def test_bad_input_gets_a_json_4xx(self):
        json_type = {"content-type": "application/json"}
        pairs = '"query": "{ pairs { code } }"'
        cases = [
            ("POST", "/graphql", "{" + pairs + ', "operationName": "\\ud800"}', 400),
            ("POST", "/graphql", "{" + pairs + ', "variables": {"a": "\\udfff"}}', 400),
            ("POST", "/graphql", '{"query": "{ pairs(\\ud800) { code } }"}', 400),
            ("POST", "/graphql", '{"query": 5}', 400),
            ("POST", "/graphql", "{" + pairs + ', "variables": [1]}', 400),
            ("POST", "/graphql", "{" + pairs + ', "operationName": 7}', 400),
            ("POST", "/graphql", "not json", 400),
            ("POST", "/graphql", "[]", 400),
            ("POST", "/graphql", '{"query": "{ kinds(limit: 99999999999999999999) { id } }"}', 400),
            (
                "POST",
                "/graphql",
                '{"query": "query($l: Int) { kinds(limit: $l) { id } }", "variables": {"l": "x"}}',
                400,
            ),
            (
                "POST",
                "/graphql",
                '{"query": "query($l: Int) { kinds(limit: $l) { id } }", "variables": {"l": 4294967296}}',
                400,
            ),
            (
                "POST",
                "/graphql",
                '{"query": "query($c: Int!) { pairsByKey(region: \\"eu\\", code: $c) { code } }"}',
                400,
            ),
            ("GET", "/graphql?query=%7B%20pairs%20%7B%20code%20%7D%20%7D&operationName=%ED%A0%80", None, 400),
            (
                "GET",
                "/graphql?query=%7B%20pairs%20%7B%20code%20%7D%20%7D&variables=%7B%22a%22%3A%22%5Cud800%22%7D",
                None,
                400,
            ),
        ]
        for method, path, body, status in cases:
            with self.subTest(method=method, path=path, body=body and body[:80]):
                got, head, raw = http(self.port, method, path, body, json_type if body is not None else {})
                self.assertEqual(got, status, raw)
                self.assertTrue(head["content-type"].startswith("application/json"))
                self.assertTrue(json.loads(raw)["errors"][0]["message"])

    def test_field_errors_are_ours_not_the_runtimes(self):
        for query, variables, status in [
            ('{ kindsByKey(id: "' + "9" * 5000 + '") { id } }', None, 400),
            ('{ kindsByKey(id: "12x") { id } }', None, 400),
            ("query($id: BigInt!) { kindsByKey(id: $id) { id } }", {"id": "9" * 5000}, 400),
            ("query($id: BigInt!) { kindsByKey(id: $id) { id } }", {"id": {"a": 1}}, 400),
            ("{ kinds(limit: -1) { id } }", None, 200),
        ]:
            with self.subTest(query=query[:60], variables=str(variables)[:20]):
                got, value = self.post(query, variables)
                self.assertEqual(got, status, value)
                message = value["errors"][0]["message"]
                for internal in ("invalid literal", "could not convert", "Traceback", "Error:", "Exceeds the limit"):
                    self.assertNotIn(internal, message)

    def test_a_browser_gets_the_explorer_page_without_outside_assets(self):
        status, head, raw = http(self.port, "GET", "/graphql", headers={"accept": "text/html"})
        self.assertEqual(status, 200)
        self.assertIn("text/html", head["content-type"])
        self.assertNotIn(b"http", raw.replace(b"http-equiv", b""))
        self.assertIn("default-src 'self'", head["content-security-policy"])
        status, head, script = http(self.port, "GET", "/graphql/explorer.js")
        self.assertEqual((status, head["content-type"].split(";")[0]), (200, "text/javascript"))
        node = shutil.which("node")
        if node:  # a syntax error would leave the page without its query list
            with tempfile.NamedTemporaryFile(suffix=".js") as f:
                f.write(script)
                f.flush()
                checked = subprocess.run([node, "--check", f.name], capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stderr)


class GrpcServer(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gen = cls.generate("grpc", ["kinds", "pairs", "series"], bundle_name="grpc_api")
        cls.port = cls.start(cls.gen)["port"]
        cls.channel = grpc.insecure_channel(f"127.0.0.1:{cls.port}")
        cls.addClassCleanup(cls.channel.close)
        cls.reflection = grpc_runtime.ReflectionClient(cls.channel)

    def test_protos_compile_with_protoc(self):
        import grpc_tools

        include = str(Path(grpc_tools.__file__).parent / "_proto")
        one_table = self.generate("grpc", ["pairs"])  # named after its table, like its row message
        for gen, name in [(self.gen, "grpc_api.proto"), (one_table, "pairs.proto")]:
            # Debian's protoc, as a user of the document runs it, and the server's own road.
            with self.subTest(proto=name), tempfile.TemporaryDirectory() as tmp:
                run = subprocess.run(
                    ["protoc", f"-I{gen['source_path']}", f"-I{include}", f"--descriptor_set_out={tmp}/out.pb", name],
                    capture_output=True,
                    text=True,
                )
                self.assertEqual(run.returncode, 0, run.stderr)
                grpc_runtime.compile_proto(gen["source_path"], name)

    def test_reflection_lists_and_describes(self):
        services = self.reflection.services()
        self.assertIn("grpc_api.GrpcApiService", services)
        self.assertIn("grpc.reflection.v1alpha.ServerReflection", services)
        found = self.reflection.descriptors(["grpc_api.GrpcApiService"]).service("grpc_api.GrpcApiService")
        kinds = {m.name: (m.client_streaming, m.server_streaming) for m in found.methods}
        self.assertEqual(kinds["GetPairs"], (False, False))
        self.assertEqual(kinds["StreamPairs"], (False, True))
        self.assertEqual(kinds["CollectPairs"], (True, False))
        self.assertEqual(kinds["LookupSeries"], (True, True))
        fields = {
            f.name: f.message_type.full_name if f.message_type else f.type
            for f in found.methods_by_name["GetKinds"].output_type.fields
        }
        self.assertEqual(fields["note"], "google.protobuf.StringValue")
        # The older package answers too, for clients that only know it.
        old = grpc_runtime.ReflectionClient(self.channel)
        old.package = "grpc.reflection.v1alpha"
        self.assertEqual(sorted(old.services()), sorted(services))

    def call(self, name, request, kind="unary_unary"):
        d = self.reflection.descriptors(["grpc_api.GrpcApiService"])
        m = d.service("grpc_api.GrpcApiService").methods_by_name[name]
        inp, out = d.message_class(m.input_type.full_name), d.message_class(m.output_type.full_name)
        stub = getattr(self.channel, kind)(f"/grpc_api.GrpcApiService/{name}", inp.SerializeToString, out.FromString)
        if kind.startswith("stream"):
            request = (grpc_runtime.to_message(inp, r) for r in request)
        else:
            request = grpc_runtime.to_message(inp, request)
        return stub(request, timeout=60)

    def test_unary_calls_keep_numbers_and_nulls(self):
        row = grpc_runtime.to_json(self.call("GetKinds", {"id": "9007199254740993"}))
        self.assertEqual(row["big"], "9223372036854775807")
        self.assertEqual(row["amount"], "12345678901234567890.123456789012345678")
        self.assertNotIn("note", row)  # a null column is an absent wrapper
        self.assertEqual(grpc_runtime.to_json(self.call("GetPairs", {"region": "eu", "code": 1}))["label"], "eu one")
        with self.assertRaises(grpc.RpcError) as missing:
            self.call("GetPairs", {"region": "eu", "code": 9})
        self.assertEqual(missing.exception.code(), grpc.StatusCode.NOT_FOUND)
        listed = grpc_runtime.to_json(self.call("ListSeries", {"limit": 3, "offset": 10}))
        self.assertEqual([i["id"] for i in listed["items"]], [11, 12, 13])

    def test_a_bidirectional_stream_of_1500_items(self):
        answers = list(self.call("LookupSeries", ({"id": n} for n in range(1, 1501)), "stream_stream"))
        self.assertEqual(len(answers), 1500)
        self.assertEqual([a.label for a in answers[:2]] + [answers[-1].label], ["item 1", "item 2", "item 1500"])

    def test_server_and_client_streams(self):
        streamed = list(self.call("StreamSeries", {"limit": 0}, "unary_stream"))
        self.assertEqual(len(streamed), 1500)
        collected = self.call(
            "CollectPairs", [{"region": "eu", "code": 2}, {"region": "us", "code": 1}], "stream_unary"
        )
        self.assertEqual([i.label for i in collected.items], ["eu two", "us one"])


class SoapServer(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gen = cls.generate("soap", ["kinds", "pairs"], bundle_name="soap_api")
        cls.port = cls.start(cls.gen)["port"]
        status, _, raw = http(cls.port, "GET", "/?wsdl")
        cls.wsdl = etree.fromstring(raw)
        schema = cls.wsdl.find(f"{{{WSDL_NS}}}types/{{{XSD_NS}}}schema")
        cls.xsd = etree.XMLSchema(schema)

    def envelope(self, operation, children=""):
        text = (
            f'<?xml version="1.0"?><soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="urn:corvane:soap_api">'
            f"<soap:Body><t:{operation}>{children}</t:{operation}></soap:Body></soap:Envelope>"
        )
        status, _, raw = http(self.port, "POST", "/soap", text, {"content-type": "text/xml"})
        return status, etree.fromstring(raw)

    def test_wsdl_names_this_server_and_its_operations(self):
        address = self.wsdl.find(f".//{{{WSDL_NS}}}port/{{http://schemas.xmlsoap.org/wsdl/soap/}}address")
        self.assertEqual(address.get("location"), f"http://127.0.0.1:{self.port}/soap")
        operations = {o.get("name") for o in self.wsdl.iterfind(f"{{{WSDL_NS}}}portType/{{{WSDL_NS}}}operation")}
        self.assertEqual(operations, {"ListKinds", "GetKinds", "ListPairs", "GetPairs"})

    def test_answers_validate_against_the_wsdl_schema(self):
        for operation, children in [
            ("ListKinds", "<t:limit>5</t:limit>"),
            ("GetKinds", "<t:id>9007199254740993</t:id>"),
            ("GetPairs", "<t:region>eu</t:region><t:code>2</t:code>"),
            ("ListPairs", ""),
        ]:
            with self.subTest(operation=operation):
                status, root = self.envelope(operation, children)
                self.assertEqual(status, 200, etree.tostring(root))
                answer = root.find(f"{{{ENVELOPE}}}Body")[0]
                self.assertTrue(self.xsd.validate(answer), self.xsd.error_log)
        _, root = self.envelope("GetKinds", "<t:id>9007199254740993</t:id>")
        ns = "{urn:corvane:soap_api}"
        item = root.find(f".//{ns}item")
        self.assertEqual(item.findtext(f"{ns}amount"), "12345678901234567890.123456789012345678")
        self.assertEqual(item.findtext(f"{ns}big"), "9223372036854775807")
        self.assertEqual([t.text for t in item.findall(f"{ns}tags/{ns}item")], ["a", "b"])
        self.assertEqual(item.find(f"{ns}note").get("{http://www.w3.org/2001/XMLSchema-instance}nil"), "true")

    def test_bad_requests_get_faults(self):
        cases = [
            ("NoSuchOperation", "", "soap:Client"),
            ("GetPairs", "<t:region>eu</t:region>", "soap:Client"),
            ("GetKinds", "<t:id>abc</t:id>", "soap:Client"),
            ("ListKinds", "<t:limit>-4</t:limit>", "soap:Client"),
        ]
        for operation, children, code in cases:
            with self.subTest(operation=operation, children=children):
                status, root = self.envelope(operation, children)
                self.assertEqual(status, 500)
                self.assertEqual(root.findtext(f".//{{{ENVELOPE}}}Fault/faultcode"), code)
        for body in (b"<not xml", b'<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><x>&e;</x>'):
            status, _, raw = http(self.port, "POST", "/soap", body, {"content-type": "text/xml"})
            self.assertEqual(status, 500)
            self.assertNotIn(b"root:", raw)


class PolicyInOtherStyles(StandInCase, unittest.TestCase):
    """The access rules and masks hold in GraphQL and gRPC as in REST."""

    sidecar_env = {"CORVANE_PREVIEW_JWT_SECRET": "style-secret"}
    POLICY = ADMIN_READS_PEOPLE

    def test_graphql_and_grpc_refuse_and_mask(self):
        from sidecar_client import jwt

        token = f"Bearer {jwt({'role': 'admin'}, 'style-secret')}"
        gql = self.start(self.generate("graphql", ["people"], abac_policy=self.POLICY))["port"]
        query = json.dumps({"query": "{ people { name email } }"})
        for headers, allowed in [({}, False), ({"authorization": token}, True)]:
            with self.subTest(style="graphql", allowed=allowed):
                _, _, raw = http(gql, "POST", "/graphql", query, dict(headers, **{"content-type": "application/json"}))
                value = json.loads(raw)
                if allowed:
                    self.assertEqual({r["email"] for r in value["data"]["people"]}, {"****"})
                else:
                    self.assertIn("no access rule", value["errors"][0]["message"])

        port = self.start(self.generate("grpc", ["people"], bundle_name="guarded", abac_policy=self.POLICY))["port"]
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            d = grpc_runtime.ReflectionClient(channel).descriptors(["guarded.GuardedService"])
            m = d.service("guarded.GuardedService").methods_by_name["ListPeople"]
            call = channel.unary_unary(
                "/guarded.GuardedService/ListPeople",
                d.message_class(m.input_type.full_name).SerializeToString,
                d.message_class(m.output_type.full_name).FromString,
            )
            request = d.message_class(m.input_type.full_name)()
            with self.assertRaises(grpc.RpcError) as refused:
                call(request, timeout=60)
            self.assertEqual(refused.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
            rows = call(request, timeout=60, metadata=[("authorization", token)]).items
            self.assertEqual({r.email.value for r in rows}, {"****"})


class Documents(StandInCase, unittest.TestCase):
    def test_openapi_references_resolve_and_paths_match_parameters(self):
        gen = self.generate(
            "rest",
            ["kinds", "pairs"],
            bundle_name="doc_api",
            field_mapping_by_table={"pairs": {"endpoint_name": "Region Pairs"}},
        )
        doc = json.loads((Path(gen["source_path"]) / "openapi.json").read_text())
        self.assertEqual(doc["openapi"], "3.0.3")
        self.assertIn("/api/region_pairs/{region}/{code}", doc["paths"])

        def refs(node):
            if isinstance(node, dict):
                if "$ref" in node:
                    yield node["$ref"]
                for v in node.values():
                    yield from refs(v)
            elif isinstance(node, list):
                for v in node:
                    yield from refs(v)

        for ref in refs(doc):
            self.assertIn(ref.rsplit("/", 1)[1], doc["components"]["schemas"], ref)
        for path, item in doc["paths"].items():
            templated = {p.strip("{}") for p in path.split("/") if p.startswith("{")}
            for op in item.values():
                given = {p["name"] for p in op.get("parameters", []) if p["in"] == "path"}
                self.assertEqual(given, templated, path)
        tags = doc["components"]["schemas"]["Kinds"]["properties"]["tags"]
        # Elements of an array may be NULL even when the array is not.
        self.assertEqual(tags, {"type": "array", "items": {"type": "string", "nullable": True}, "nullable": True})
        # Every field is sent, null or not.
        self.assertEqual(
            doc["components"]["schemas"]["Kinds"]["required"],
            ["id", "big", "amount", "ratio", "tags", "note", "flag", "doc", "small"],
        )

    def test_mcp_tools_carry_input_schema_and_targets_are_deploy_ids(self):
        gen = self.generate("mcp", ["people"], mutation_policy_by_table={"people": "read_write"})
        manifest = json.loads((Path(gen["source_path"]) / "mcp_manifest.json").read_text())
        for tool in manifest["tools"]:
            self.assertEqual(tool["inputSchema"]["type"], "object", tool["name"])
        # Only what the tool server answers: a read-write table's search, no insert it cannot run.
        self.assertEqual([t["name"] for t in manifest["tools"]], ["search_people"])
        self.assertEqual(gen["supported_targets"], ["onprem"])
        rest = self.generate("rest", ["people"])
        self.assertIn("aws-ecs", rest["supported_targets"])
        self.assertIn("aws-lambda", rest["incompatible_targets"])

    def test_a_masked_number_is_refused_for_grpc(self):
        from sidecar_client import CallError

        with self.assertRaises(CallError) as refused:
            self.generate("grpc", ["people"], abac_policy={"rules": [], "masks_by_table": {"people": ["salary"]}})
        self.assertEqual(refused.exception.code, "gen.schema_incompatible")


if __name__ == "__main__":
    unittest.main()
