"""Every place a gRPC preview's call takes is given back, however early the call ends: bursts of
calls whose deadlines pass after 1 to 10 ms, on PostgreSQL and MariaDB, through grpcio against the
running server (which must answer normally afterwards) and inside a generated bundle, where the
dispatcher's places are counted once every worker has answered (a leak shows there on every run,
through grpcio on most)."""

import concurrent.futures
import json
import os
import random
import subprocess
import sys
import unittest
from pathlib import Path

from sidecar_client import RESOURCES, WAIT_S, MySqlCase, StandInCase, bundle_env

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402

CALLS, BURST = 3000, 200
CONNECTIONS = 4


class _Burst:
    """A mixin: a gRPC bundle over two tables (`tables`, the first one read by the bursts) and the
    settings its checks run with (`check_env`)."""

    def burst_then_normal_calls(self):
        service = f"{self.bundle}.{self.bundle.capitalize()}Service"
        port = self.start(self.gen)["port"]
        own = [("grpc.use_local_subchannel_pool", 1)]
        channels = [grpc.insecure_channel(f"127.0.0.1:{port}", options=own) for _ in range(CONNECTIONS)]
        try:
            found = grpc_runtime.ReflectionClient(channels[0]).descriptors([service])

            def stub(channel, name):
                m = found.service(service).methods_by_name[name]
                inp = found.message_class(m.input_type.full_name)
                out = found.message_class(m.output_type.full_name)
                return inp, channel.unary_unary(f"/{service}/{name}", inp.SerializeToString, out.FromString)

            def bursts(channel):
                inp, listing = stub(channel, f"List{self.models[0]}")
                codes = set()
                for _ in range(CALLS // BURST):
                    calls = [listing.future(inp(limit=100), timeout=random.uniform(0.001, 0.01)) for _ in range(BURST)]
                    for c in calls:
                        failed = c.exception(timeout=WAIT_S)
                        codes.add(failed and (failed.code(), failed.details()))
                return codes

            # Connections side by side, so that calls reach the workers while others are cancelled.
            with concurrent.futures.ThreadPoolExecutor(CONNECTIONS) as pool:
                codes = set().union(*pool.map(bursts, channels))
            self.assertEqual({c and c[0] for c in codes} - {None, grpc.StatusCode.DEADLINE_EXCEEDED}, set(), codes)
            for model in self.models:
                inp, listing = stub(channels[0], f"List{model}")
                self.assertTrue(listing(inp(limit=1), timeout=WAIT_S).items, model)
        finally:
            for c in channels:
                c.close()

    def places_counted(self):
        run = subprocess.run(
            [sys.executable, str(Path(__file__).with_name("places_check.py")), self.gen["source_path"], str(CALLS)],
            capture_output=True,
            text=True,
            env=dict(os.environ, **self.check_env),
            timeout=5 * WAIT_S,
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        found = json.loads(run.stdout)
        self.assertEqual(sum(found["outcomes"].values()), CALLS)
        self.assertTrue(found["normal"])
        self.assertGreater(found["workers"], 0, "the bursts never reached a worker")
        held = found["held"]
        self.assertEqual(
            held,
            {"places": {}, "queued": 0, "waiting": 0, "loads": [0] * len(held["loads"]), "here": 0, "unanswered": 0},
        )


class Places(_Burst, StandInCase, unittest.TestCase):
    models, bundle = ["Series", "Pairs"], "places"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gen = cls.generate("grpc", ["series", "pairs"], bundle_name=cls.bundle)
        cls.check_env = bundle_env(cls.db)

    def test_a_burst_of_short_deadlines_leaves_the_server_answering(self):
        self.burst_then_normal_calls()

    def test_a_burst_of_short_deadlines_gives_back_every_place(self):
        self.places_counted()


class MySqlPlaces(_Burst, MySqlCase, unittest.TestCase):
    models, bundle = ["Orders", "Customers"], "myplaces"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        params = {"api_type": "grpc", "table_names": ["orders", "customers"], "schemas": ["corvane_shop"] * 2}
        cls.gen = cls.sc.call("gen.generate", dict(params, bundle_name=cls.bundle))
        cls.check_env = dict(bundle_env(cls.db), CORVANE_DB_ENGINE="mysql")

    def start(self, gen):
        return self.sc.call(
            "servers.start",
            {"table_name": "orders", "api_type": "grpc", "generation_id": gen["generation_id"], "db_config": self.db},
        )

    def test_a_burst_of_short_deadlines_leaves_the_server_answering(self):
        self.burst_then_normal_calls()

    def test_a_burst_of_short_deadlines_gives_back_every_place(self):
        self.places_counted()


if __name__ == "__main__":
    unittest.main()
