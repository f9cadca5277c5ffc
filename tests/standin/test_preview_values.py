"""The preview grid's values and type names as the rest of the product writes them: intervals and
ranges as PostgreSQL writes them (the preview servers' form), and a domain column named by its
base type in db.columns as in db.preview_query. Against the scratch PostgreSQL, through the real
sidecar."""

import os
import unittest

from sidecar_client import Sidecar, pg_connect, pg_settings

SETUP = """
CREATE SCHEMA shown;
CREATE DOMAIN shown.year AS integer CHECK (VALUE BETWEEN 1901 AND 2155);
CREATE DOMAIN shown.recent_year AS shown.year CHECK (VALUE > 2000);
CREATE TABLE shown.films (
  id integer PRIMARY KEY, release_year shown.year, remake_year shown.recent_year, span interval,
  spans interval[], booked int4range, price_band numrange);
INSERT INTO shown.films VALUES
  (1, 2006, 2020, '3 days 3 hours', ARRAY['1 year 2 months'::interval, NULL, '-1 second'],
   '[1,5)', '(1.5,2.5]'),
  (2, NULL, NULL, NULL, NULL, NULL, NULL);
"""


class PreviewValuesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        settings = pg_settings()
        if settings is None:
            raise unittest.SkipTest("CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
        cls.database = f"preview_values_{os.getpid()}"
        admin = pg_connect("postgres")
        with admin.cursor() as cur:
            cur.execute(f"CREATE DATABASE {cls.database}")
        admin.close()
        cls.addClassCleanup(cls._drop)
        conn = pg_connect(cls.database)
        with conn.cursor() as cur:
            cur.execute(SETUP)
        conn.close()
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.sc.call(
            "db.connect", {"database_type": "postgres", "connection_params": dict(settings, database=cls.database)}
        )

    @classmethod
    def _drop(cls):
        admin = pg_connect("postgres")
        with admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {cls.database} WITH (FORCE)")
        admin.close()

    def test_columns_and_preview_name_each_type_alike(self):
        columns = self.sc.call("db.columns", {"table_name": "films", "schema": "shown"})["columns"]
        preview = self.sc.call("db.preview_query", {"query": "SELECT * FROM shown.films", "limit": 1})
        want = [
            ("id", "integer"),
            ("release_year", "integer"),
            ("remake_year", "integer"),
            ("span", "interval"),
            ("spans", "interval[]"),
            ("booked", "int4range"),
            ("price_band", "numrange"),
        ]
        self.assertEqual([(c["name"], c["type"]) for c in columns], want)
        self.assertEqual([(c["name"], c["type"]) for c in preview["columns"]], want)

    def test_intervals_and_ranges_read_as_the_database_writes_them(self):
        preview = self.sc.call("db.preview_query", {"query": "SELECT * FROM shown.films ORDER BY id", "limit": 5})
        self.assertEqual(
            preview["rows"],
            [
                [1, 2006, 2020, "3 days 03:00:00", ["1 year 2 mons", None, "-00:00:01"], "[1,5)", "(1.5,2.5]"],
                [2, None, None, None, None, None, None],
            ],
        )


if __name__ == "__main__":
    unittest.main()
