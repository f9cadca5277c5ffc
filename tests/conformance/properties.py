"""Property tests of the query parameters and keys of the REST and GraphQL previews, on both
engines: whatever text a caller sends, the answer is one the document describes (never a 5xx), and
a row that comes back is the one that was asked for.

    /usr/bin/python3 tests/conformance/properties.py     (the scratch servers as for run.py)

Examples are drawn the same way on every run (derandomized), so a failure repeats.
"""

import json
import sys
import unittest
from pathlib import Path
from urllib.parse import quote, urlencode

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run  # noqa: E402
from sidecar_client import Sidecar, http, mysql_settings, pg_settings  # noqa: E402

SETTINGS = settings(
    max_examples=150,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
# Text as callers write it: any character but NUL (refused on its own, as the tests below check).
TEXT = st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="\x00"), max_size=40)
NUMBERISH = st.one_of(
    st.integers(min_value=-(2**70), max_value=2**70).map(str),
    st.sampled_from(["", " 1", "1 ", "+1", "1.0", "1e3", "0x10", "NaN", "-0", "٣", "1_000"]),
    TEXT,
)
# An empty path part is no part: "/api/pairs//1" addresses the collection's routes, not a key.
PART = TEXT.filter(bool)
PART_NUMBERISH = NUMBERISH.filter(bool)


class _Engine:
    make = None
    settings = None

    @classmethod
    def setUpClass(cls):
        if cls.settings() is None:
            raise unittest.SkipTest("no scratch server (scripts/pg.sh, scripts/mysql.sh)")
        cls.database = cls.make()
        cls.addClassCleanup(cls.database.close)
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.addClassCleanup(cls._stop_all)
        cls.sc.call("db.connect", {"database_type": cls.database.engine, "connection_params": cls.database.db})
        cls.rest = cls._start("rest")
        cls.graphql = cls._start("graphql")

    @classmethod
    def _start(cls, style):
        gen = cls.sc.call(
            "gen.generate",
            {
                "api_type": style,
                "table_names": ["pairs", "numbers", "readings"],
                "schemas": [cls.database.schema] * 3,
                "bundle_name": f"properties_{style}",
            },
        )
        return cls.sc.call(
            "servers.start",
            {
                "table_name": "pairs",
                "api_type": style,
                "generation_id": gen["generation_id"],
                "db_config": cls.database.db,
                "display_name": None,
            },
        )["port"]

    @classmethod
    def _stop_all(cls):
        for server in cls.sc.call("servers.list", {})["servers"]:
            cls.sc.call("servers.stop", {"generation_id": server["generation_id"]})

    def get(self, path):
        status, head, raw = http(self.rest, "GET", path)
        self.assertLess(status, 500, f"{path}: {status} {raw[:300]!r}")
        body = json.loads(raw)
        if status >= 400:
            self.assertIsInstance(body["error"]["code"], str, path)
        return status, body

    @SETTINGS
    @given(region=PART, code=PART_NUMBERISH)
    def test_a_composite_key_finds_its_row_or_none(self, region, code):
        status, body = self.get(f"/api/pairs/{quote(region, safe='')}/{quote(code, safe='')}")
        self.assertIn(status, (200, 400, 404))
        if status == 200:
            self.assertEqual((body["region"], body["code"]), (region, int(code)))

    @SETTINGS
    @given(key=PART_NUMBERISH)
    def test_a_64_bit_key_finds_its_row_or_none(self, key):
        status, body = self.get(f"/api/numbers/{quote(key, safe='')}")
        self.assertIn(status, (200, 400, 404))
        if status == 200:
            self.assertEqual(int(body["id"]), int(key))

    @SETTINGS
    @given(
        params=st.dictionaries(
            st.sampled_from(["page", "per_page", "limit", "offset", "region", "code", "label", "sort", "order"]),
            NUMBERISH,
            max_size=4,
        )
    )
    def test_paging_and_filters_answer_as_documented(self, params):
        status, body = self.get(f"/api/pairs?{urlencode(params)}")
        self.assertIn(status, (200, 400))
        if status == 200:
            self.assertLessEqual(body["count"], 1000)
            self.assertEqual(body["count"], len(body["items"]))
            # Texts compare as they are, the integer by its value (" 1" and "+1" are 1).
            same = {"region": str, "label": str, "code": int}
            for name, read in same.items():
                if name in params:
                    self.assertTrue(all(r[name] == read(params[name]) for r in body["items"]), (name, body))

    @SETTINGS
    @given(region=TEXT, code=st.integers(min_value=-(2**40), max_value=2**40))
    def test_graphql_keys_find_their_row_or_null(self, region, code):
        query = "query($r: String!, $c: Int!) { pairsByKey(region: $r, code: $c) { region code } }"
        body = json.dumps({"query": query, "variables": {"r": region, "c": code}})
        status, _, raw = http(self.graphql, "POST", "/graphql", body, {"content-type": "application/json"})
        self.assertLess(status, 500, raw[:300])
        answer = json.loads(raw)
        if answer.get("errors"):
            # Only an Int outside 32 bits is refused.
            self.assertFalse(-(2**31) <= code < 2**31, answer)
            return
        row = answer["data"]["pairsByKey"]
        if row is not None:
            self.assertEqual((row["region"], row["code"]), (region, code))


class OnPostgres(_Engine, unittest.TestCase):
    make = run.Postgres
    settings = staticmethod(pg_settings)


class OnMariaDb(_Engine, unittest.TestCase):
    make = run.MySql
    settings = staticmethod(mysql_settings)


if __name__ == "__main__":
    unittest.main()
