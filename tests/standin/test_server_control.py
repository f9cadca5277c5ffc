"""The sidecar's server and gRPC tester methods against preview servers of generated bundles:
starting (unreachable databases, shared keys, picked-up bundles), listing, conflicts, LAN
exposure, documentation sources, and gRPC calls of every kind through reflection."""

import json
import shutil
import socket
import tempfile
import threading
import unittest
from concurrent import futures
from pathlib import Path

import grpc

from sidecar_client import CallError, Sidecar, StandInCase, http, listening_addresses


def default_route_address():
    """The address this machine would send from by its default route; connecting a UDP socket sends nothing."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))
        except OSError:
            return None
        address = s.getsockname()[0]
    return None if address.startswith("127.") else address


class ServerControl(StandInCase, unittest.TestCase):
    def test_an_unreachable_database_fails_the_start(self):
        gen = self.generate("rest", ["people"])
        with self.assertRaises(CallError) as failed:
            self.start(gen, db_config=dict(self.db, port="1"))
        self.assertEqual(failed.exception.code, "servers.database_unreachable")
        self.assertNotIn(self.db["password"], json.dumps(failed.exception.details))

    def test_an_empty_db_config_means_the_open_connection(self):
        gen = self.generate("rest", ["people"])
        started = self.start(gen, db_config={})
        self.assertEqual(http(started["port"], "GET", "/health")[0], 200)
        self.sc.call("servers.stop", {"generation_id": gen["generation_id"]})

    def test_sidecars_on_one_data_folder_starting_one_generation_at_once_run_one_server(self):
        gen = self.generate("rest", ["people"])
        params = {
            "table_name": "people",
            "api_type": "rest",
            "generation_id": gen["generation_id"],
            "db_config": self.db,
            "display_name": None,
        }
        others = [Sidecar(data=self.sc.data, keep_data=True) for _ in range(2)]
        for other in others:
            self.addCleanup(other.close)
        barrier = threading.Barrier(3)

        def start(sc):
            barrier.wait()
            try:
                return sc.call("servers.start", params)
            except CallError as e:
                return e.code, e.details["reason"]

        with futures.ThreadPoolExecutor(3) as pool:
            answers = list(pool.map(start, [self.sc, *others]))
        started = [a for a in answers if isinstance(a, dict)]
        self.assertEqual(len(started), 1, answers)
        refused = ("servers.start_failed", "another sidecar on this data folder runs this server")
        self.assertEqual([a for a in answers if not isinstance(a, dict)], [refused, refused])
        self.assertEqual(http(started[0]["port"], "GET", "/health")[0], 200)
        running = [
            s for sc in (self.sc, *others) for s in sc.call("servers.list", {})["servers"] if s["status"] == "running"
        ]
        self.assertEqual([s["port"] for s in running], [started[0]["port"]])
        for sc in (self.sc, *others):
            try:
                sc.call("servers.stop", {"generation_id": gen["generation_id"]})
            except CallError as e:
                self.assertEqual(e.code, "servers.not_found")

    def test_generations_sharing_a_key_both_run_and_stopped_ones_leave_the_list(self):
        first, second = self.generate("rest", ["people"]), self.generate("rest", ["people"])
        a, b = self.start(first, "people"), self.start(second, "people")
        self.assertEqual(a["server_key"], b["server_key"])
        self.assertEqual(http(a["port"], "GET", "/health")[0], 200, "the first server was stopped")
        listed = {s["generation_id"]: s["status"] for s in self.sc.call("servers.list", {})["servers"]}
        self.assertEqual((listed[first["generation_id"]], listed[second["generation_id"]]), ("running", "running"))
        self.sc.call("servers.stop", {"generation_id": first["generation_id"]})
        listed = {s["generation_id"] for s in self.sc.call("servers.list", {})["servers"]}
        self.assertNotIn(first["generation_id"], listed)
        self.assertIn(second["generation_id"], listed)
        self.sc.call("servers.stop", {"server_key": "people_rest"})
        self.assertEqual(self.sc.call("servers.list", {})["servers"], [])

    def test_conflicts_compare_qualified_table_names(self):
        gen = self.generate("rest", ["pairs"])
        self.start(gen, "pairs")

        def match(tables, db_name=None):
            return self.sc.call(
                "servers.find_conflict",
                {
                    "inputs": {
                        "db_kind": "postgres",
                        "db_host": self.db["host"],
                        "db_name": db_name or self.db["database"],
                        "tables": tables,
                        "api_type": "rest",
                    }
                },
            )["match"]

        self.assertEqual(match(["standin.pairs"]), "silent_attach")
        self.assertEqual(match(["standin.pairs"], "elsewhere"), "different_inputs")
        self.assertEqual(match(["standin.pairs", "standin.kinds"]), "different_inputs")
        self.assertEqual(match(["public.pairs"]), "none")
        self.assertEqual(match(["pairs"]), "silent_attach")  # an engine without schemas names tables bare
        self.sc.call("servers.stop", {"generation_id": gen["generation_id"]})
        self.assertEqual(match(["standin.pairs"]), "none")

    def test_lan_exposure_listens_on_the_lan_address(self):
        lan = default_route_address()
        if lan is None:
            self.skipTest("no interface carries a default route")
        gen = self.generate("rest", ["pairs"])
        port = self.start(gen)["port"]
        self.assertEqual(listening_addresses(port), {"127.0.0.1"})
        exposed = self.sc.call("servers.set_exposure", {"generation_id": gen["generation_id"], "mode": "lan"})
        self.assertEqual((exposed["lan_ip"], exposed["port"]), (lan, port))
        self.assertEqual(listening_addresses(port), {"127.0.0.1", lan})
        self.sc.call("servers.set_exposure", {"generation_id": gen["generation_id"], "mode": "local"})
        self.assertEqual(listening_addresses(port), {"127.0.0.1"})
        self.sc.call("servers.stop", {"generation_id": gen["generation_id"]})

    def test_picked_up_bundles_start(self):
        gen = self.generate("rest", ["pairs"])
        picked = self.sc.data / "pickups" / "cloud-gen-1"
        shutil.copytree(gen["source_path"], picked)
        started = self.sc.call(
            "servers.start",
            {
                "table_name": "pairs",
                "api_type": "rest",
                "generation_id": "cloud-gen-1",
                "db_config": self.db,
                "display_name": None,
            },
        )
        self.assertEqual(started["generation_id"], "cloud-gen-1")
        self.sc.call("servers.stop", {"generation_id": "cloud-gen-1"})

    def test_documentation_follows_the_running_generation(self):
        older = self.generate("rest", ["pairs"], field_mapping_by_table={"pairs": {"endpoint_name": "older"}})
        self.generate("rest", ["pairs"], field_mapping_by_table={"pairs": {"endpoint_name": "newer"}})
        self.assertIn(
            "/api/newer", self.sc.call("kessop.swagger_spec", {"table_name": "pairs", "api_type": "rest"})["paths"]
        )
        self.start(older, "pairs")
        self.assertIn(
            "/api/older", self.sc.call("kessop.swagger_spec", {"table_name": "pairs", "api_type": "rest"})["paths"]
        )
        by_id = self.sc.call("kessop.swagger_spec", {"table_name": older["generation_id"], "api_type": "rest"})
        self.assertIn("/api/older", by_id["paths"])
        self.sc.call("servers.stop", {"generation_id": older["generation_id"]})
        soap = self.generate("soap", ["pairs"])
        self.start(soap, "pairs")
        wsdl = self.sc.call("kessop.soap_wsdl", {"table_name": "pairs"})
        self.assertTrue(wsdl["server_running"])
        self.assertEqual(http(wsdl["runtime_port"], "GET", "/?wsdl")[0], 200)
        self.sc.call("servers.stop", {"generation_id": soap["generation_id"]})


class McpPreview(StandInCase, unittest.TestCase):
    def test_a_preview_that_cannot_serve_is_refused_with_its_reason(self):
        gen = self.generate("mcp", ["people"])
        # A bundle written before it carried its tool server.
        older = Path(tempfile.mkdtemp(prefix="corvane-older-"))
        self.addCleanup(shutil.rmtree, older, True)
        shutil.copytree(gen["source_path"], older, dirs_exist_ok=True)
        (older / "mcp_server.py").unlink()
        cases = [
            ("a wrong password", gen["source_path"], "not the password", "the database cannot be reached"),
            ("no tool server", str(older), self.db["password"], "this bundle has no tool server"),
        ]
        for case, folder, password, reason in cases:
            with self.subTest(case):
                params = {"bundle_dir": folder, "bundle_name": "people", "db_password": password, "role": None}
                with self.assertRaises(CallError) as failed:
                    self.sc.call("mcp.preview_start", params)
                self.assertEqual(failed.exception.code, "mcp.preview_failed")
                self.assertIn(reason, failed.exception.details["reason"])
                self.assertNotIn(self.db["password"], json.dumps(failed.exception.details))

    def test_search_tools_hide_masked_and_omitted_columns(self):
        gen = self.generate(
            "mcp",
            ["people"],
            masked_columns_by_table={"people": ["email"]},
            omitted_columns_by_table={"people": ["salary"]},
        )
        preview = self.sc.call(
            "mcp.preview_start",
            {
                "bundle_dir": gen["source_path"],
                "bundle_name": "people",
                "db_password": self.db["password"],
                "role": None,
            },
        )["preview_id"]
        self.addCleanup(self.sc.call, "mcp.preview_stop", {"preview_id": preview})
        answer = self.sc.call(
            "mcp.preview_send",
            {
                "preview_id": preview,
                "message": {
                    "jsonrpc": "2.0",
                    "id": 1,
                    "method": "tools/call",
                    "params": {"name": "search_people", "arguments": {"limit": 5}},
                },
            },
        )["response"]
        rows = json.loads(answer["result"]["content"][0]["text"])
        self.assertEqual(len(rows), 2, answer)
        for row in rows:
            self.assertEqual(row["email"], "****")
            self.assertNotIn("salary", row)


class _Plain(grpc.GenericRpcHandler):
    """A server with one method and no reflection."""

    def service(self, handler_call_details):
        if handler_call_details.method != "/echo.Echo/Say":
            return None
        return grpc.unary_unary_rpc_method_handler(lambda request, context: request)


class GrpcTester(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        gen = cls.generate("grpc", ["pairs", "series"], bundle_name="tester_api")
        port = cls.start(gen)["port"]
        cls.conn = cls.sc.call("grpc.connect", {"target_url": f"127.0.0.1:{port}", "tls": False})["connection_id"]
        cls.addClassCleanup(cls.sc.call, "grpc.disconnect", {"connection_id": cls.conn})

    def call(self, method, request, **extra):
        return self.sc.call(
            "grpc.invoke_unary",
            dict(
                {
                    "connection_id": self.conn,
                    "method": method,
                    "request_json": request,
                    "metadata": [],
                    "deadline_ms": 5000,
                },
                **extra,
            ),
        )

    def open(self, kind, method, request=None):
        return self.sc.stream(
            f"grpc.invoke_{kind}",
            {"connection_id": self.conn, "method": method, "request_json": request, "metadata": [], "deadline_ms": 0},
        )

    def test_lists_and_describes_through_reflection(self):
        services = self.sc.call("grpc.list_methods", {"connection_id": self.conn})["services"]
        self.assertEqual([s["name"] for s in services], ["tester_api.TesterApiService"])
        kinds = {m["name"]: (m["client_streaming"], m["server_streaming"]) for m in services[0]["methods"]}
        self.assertEqual(kinds["LookupPairs"], (True, True))
        described = self.sc.call(
            "grpc.describe_method", {"connection_id": self.conn, "method": "tester_api.TesterApiService.GetPairs"}
        )
        self.assertEqual(set(described["request_schema"]["properties"]), {"region", "code"})

    def test_unary_calls_answer_status_and_json(self):
        self.assertEqual(
            self.call("tester_api.TesterApiService.GetPairs", {"region": "eu", "code": 2}),
            {"status": "OK", "response_json": {"region": "eu", "code": 2, "label": "eu two"}},
        )
        self.assertEqual(
            self.call("tester_api.TesterApiService.GetPairs", {"region": "xx", "code": 2})["status"], "NOT_FOUND"
        )

    def test_streams_of_every_kind(self):
        served = self.open("server_stream", "tester_api.TesterApiService.StreamSeries", {"limit": 30}).collect()
        self.assertEqual([s["response_json"]["id"] for s in served], list(range(1, 31)))

        collect = self.open("client_stream", "tester_api.TesterApiService.CollectPairs", {"region": "eu", "code": 1})
        collect.send({"region": "us", "code": 1})
        collect.end()
        items = collect.collect()[0]["response_json"]["items"]
        self.assertEqual([i["label"] for i in items], ["eu one", "us one"])

        bidi = self.open("bidi", "tester_api.TesterApiService.LookupSeries")
        for n in (5, 6, 7):
            bidi.send({"id": n})
            self.assertEqual(bidi.next(), ("item", {"response_json": {"id": n, "label": f"item {n}"}}))
        bidi.cancel()

        failing = self.open("bidi", "tester_api.TesterApiService.LookupSeries")
        failing.send({"id": 99999})
        kind, error = failing.next()
        self.assertEqual((kind, error["code"], error["details"]["status"]), ("error", "grpc.call_failed", "NOT_FOUND"))

    def test_clear_codes_for_what_cannot_be_called(self):
        cases = [
            ("grpc.list_methods", {"connection_id": "nope"}, "grpc.unknown_connection"),
            ("grpc.describe_method", {"connection_id": self.conn, "method": "NoDots"}, "grpc.invalid_method"),
            (
                "grpc.describe_method",
                {"connection_id": self.conn, "method": "tester_api.TesterApiService.Nope"},
                "grpc.not_found",
            ),
            ("grpc.describe_method", {"connection_id": self.conn, "method": "other.Service.Call"}, "grpc.not_found"),
            (
                "grpc.invoke_unary",
                {
                    "connection_id": self.conn,
                    "method": "tester_api.TesterApiService.GetPairs",
                    "request_json": {"nope": 1},
                    "metadata": [],
                    "deadline_ms": 0,
                },
                "grpc.invalid_request",
            ),
            (
                "grpc.invoke_unary",
                {
                    "connection_id": self.conn,
                    "method": "tester_api.TesterApiService.StreamSeries",
                    "request_json": {},
                    "metadata": [],
                    "deadline_ms": 0,
                },
                "grpc.invalid_method",
            ),
            ("grpc.connect", {"target_url": "", "tls": False}, "grpc.invalid_target"),
        ]
        for method, params, code in cases:
            with self.subTest(method=method, params=params):
                with self.assertRaises(CallError) as failed:
                    self.sc.call(method, params)
                self.assertEqual(failed.exception.code, code)

    def test_a_server_without_reflection_says_so(self):
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        server.add_generic_rpc_handlers([_Plain()])
        port = server.add_insecure_port("127.0.0.1:0")
        server.start()
        self.addCleanup(server.stop, None)
        conn = self.sc.call("grpc.connect", {"target_url": f"127.0.0.1:{port}", "tls": False})["connection_id"]
        self.addCleanup(self.sc.call, "grpc.disconnect", {"connection_id": conn})
        with self.assertRaises(CallError) as failed:
            self.sc.call("grpc.list_methods", {"connection_id": conn})
        self.assertEqual(failed.exception.code, "grpc.reflection_unavailable")


if __name__ == "__main__":
    unittest.main()
