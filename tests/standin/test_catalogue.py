"""The catalogue of a schema that holds objects the account cannot count: every other table is
still listed with its right counts, and the unreadable ones keep their place, their columns and a
reason. Against the scratch PostgreSQL and MariaDB, through the real sidecar, connected as an
account of the test's own with only some privileges."""

import os
import unittest

from sidecar_client import CallError, Sidecar, mysql_admin, mysql_settings, pg_connect, pg_settings

# name -> row count
READABLE = {"t_a": 3, "t_b": 0, "ok_view": 3, "base2": 2}
# Tables in a second schema that make a long listing.
MANY = 201

PG_SETUP = """
CREATE SCHEMA cat;
CREATE TABLE cat.t_a (id int PRIMARY KEY, tags text[]);
INSERT INTO cat.t_a VALUES (1, '{x}'), (2, NULL), (3, '{}');
CREATE TABLE cat.t_b (id int);
CREATE VIEW cat.ok_view AS SELECT id FROM cat.t_a;
CREATE TABLE cat.secret (id int, code text);
INSERT INTO cat.secret VALUES (1, 'x');
CREATE MATERIALIZED VIEW cat.stale AS SELECT id FROM cat.t_a WITH NO DATA;
-- A function body is not tracked as a dependency, so the column can go from under the view.
CREATE TABLE cat.base2 (a int, b int);
INSERT INTO cat.base2 VALUES (1, 1), (2, 2);
CREATE FUNCTION cat.bs() RETURNS SETOF int LANGUAGE sql AS 'SELECT b FROM cat.base2';
CREATE VIEW cat.broken AS SELECT cat.bs() AS b;
ALTER TABLE cat.base2 DROP COLUMN b;
CREATE SCHEMA many;
"""

MYSQL_SETUP = """
CREATE TABLE t_a (id int PRIMARY KEY, tags text);
INSERT INTO t_a VALUES (1, 'x'), (2, NULL), (3, '');
CREATE TABLE t_b (id int);
CREATE VIEW ok_view AS SELECT id FROM t_a;
CREATE TABLE secret (id int, code text);
INSERT INTO secret VALUES (1, 'x');
CREATE TABLE base2 (a int, b int);
INSERT INTO base2 VALUES (1, 1), (2, 2);
CREATE VIEW broken AS SELECT a, b FROM base2;
ALTER TABLE base2 DROP COLUMN b;
"""


def _by_name(entries):
    return {e["name"]: e for e in entries}


class CatalogueCases:
    """Shared by both engines: `unreadable` maps each unreadable object to words of its reason;
    `columns_of_unreadable` to the columns still listed for it."""

    schema = None
    unreadable = {}
    columns_of_unreadable = {}

    def pairs(self, names):
        return [{"schema": self.schema, "table": n} for n in names]

    def test_listing_keeps_every_table_and_says_why_a_count_is_missing(self):
        listed = _by_name(self.sc.call("db.tables", {"schemas": [self.schema]})["tables"])
        self.assertEqual(set(listed), set(READABLE) | set(self.unreadable))
        for name, rows in READABLE.items():
            with self.subTest(name=name):
                self.assertEqual(listed[name]["rowCount"], rows)
                self.assertNotIn("unreadable", listed[name])
                self.assertNotIn("rowCountEstimated", listed[name])
        for name, words in self.unreadable.items():
            with self.subTest(name=name):
                self.assertIsNone(listed[name]["rowCount"])
                self.assertIn(words, listed[name]["unreadable"].lower())
                self.assertEqual([c["name"] for c in listed[name]["columns"]], self.columns_of_unreadable[name])

    def test_counts_of_a_batch_with_unreadable_tables(self):
        names = ["t_a", *self.unreadable, "t_b", "missing", "ok_view", "base2"]
        for fresh in (True, False):
            with self.subTest(no_cache=fresh):
                counts = self.sc.call("db.row_counts", {"pairs": self.pairs(names), "no_cache": fresh})["counts"]
                got = _by_name(counts)
                self.assertNotIn("missing", got)
                self.assertEqual([c["name"] for c in counts], [n for n in names if n != "missing"])
                for name, rows in READABLE.items():
                    self.assertEqual(got[name]["rowCount"], rows, name)
                for name, words in self.unreadable.items():
                    self.assertIsNone(got[name]["rowCount"], name)
                    self.assertIn(words, got[name]["unreadable"].lower(), name)
        columns = _by_name(self.sc.call("db.column_counts", {"pairs": self.pairs(names), "no_cache": True})["counts"])
        self.assertEqual(columns["t_a"]["columnCount"], 2)
        self.assertEqual(columns["base2"]["columnCount"], 1)
        self.assertNotIn("missing", columns)

    def test_a_long_listing_carries_what_the_server_reads_cheaply(self):
        """Past 200 tables: the planner's estimates and column names where the engine has them
        (`wide_t_a`: t_a's rowCount, rowCountEstimated and columns); exact counts come from
        db.row_counts for the rows the page shows."""
        listed = _by_name(self.sc.call("db.tables", {"schemas": [self.schema, self.many]})["tables"])
        self.assertEqual(len(listed), len(READABLE) + len(self.unreadable) + MANY)
        t_a = listed["t_a"]
        self.assertEqual((t_a["rowCount"], t_a.get("rowCountEstimated"), t_a["columns"]), self.wide_t_a)
        # A view has no estimate; the page asks for its count when it shows it.
        self.assertIsNone(listed["ok_view"]["rowCount"])
        self.assertNotIn("rowCountEstimated", listed["ok_view"])
        counts = self.sc.call("db.row_counts", {"pairs": self.pairs(["ok_view", "t_a", "broken"]), "no_cache": False})
        self.assertEqual([c["rowCount"] for c in counts["counts"]], [3, 3, None])
        self.assertNotIn("estimated", counts["counts"][1])
        self.assertIn(self.unreadable["broken"], counts["counts"][2]["unreadable"].lower())

    def test_the_schemas_say_how_many_tables_and_views_each_holds(self):
        reply = self.sc.call("db.schemas", {})
        counts = reply["table_counts"]
        self.assertEqual(sorted(counts), sorted(reply["schemas"]))
        self.assertEqual(counts[self.schema], len(READABLE) + len(self.unreadable))
        self.assertEqual(counts[self.many], MANY)

    def test_generation_reads_a_table_beside_unreadable_ones(self):
        gen = self.sc.call("gen.generate", {"api_type": "rest", "table_names": ["t_a"], "schemas": [self.schema]})
        self.assertEqual(gen["tables"], ["t_a"])
        with self.assertRaises(CallError) as caught:
            self.sc.call("gen.generate", {"api_type": "rest", "table_names": ["missing"], "schemas": [self.schema]})
        self.assertEqual(caught.exception.code, "gen.schema_incompatible")


class PostgresCatalogue(CatalogueCases, unittest.TestCase):
    schema = "cat"
    unreadable = {"secret": "permission denied", "stale": "not populated", "broken": "does not exist"}
    columns_of_unreadable = {"secret": ["id", "code"], "stale": ["id"], "broken": ["b"]}
    many = "many"
    wide_t_a = (3, True, ["id", "tags"])

    @classmethod
    def setUpClass(cls):
        settings = pg_settings()
        if settings is None:
            raise unittest.SkipTest("CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
        cls.database = f"catalogue_{os.getpid()}"
        cls.role = f"catalogue_reader_{os.getpid()}"
        cls.addClassCleanup(cls._drop)
        admin = pg_connect("postgres")
        with admin.cursor() as cur:
            cur.execute(f"CREATE DATABASE {cls.database}")
            cur.execute(f"CREATE ROLE {cls.role} LOGIN PASSWORD 'reader'")
        admin.close()
        conn = pg_connect(cls.database)
        with conn.cursor() as cur:
            cur.execute(PG_SETUP)
            # A long listing: the server's estimates stand in for counts there.
            cur.execute("".join(f"CREATE TABLE many.m{i} (id int);" for i in range(MANY)))
            cur.execute(
                f"GRANT USAGE ON SCHEMA cat, many TO {cls.role};"
                f" GRANT SELECT ON cat.t_a, cat.t_b, cat.ok_view, cat.stale, cat.base2, cat.broken TO {cls.role};"
                f" GRANT SELECT ON ALL TABLES IN SCHEMA many TO {cls.role}; ANALYZE"
            )
        conn.close()
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        params = dict(settings, database=cls.database, username=cls.role, password="reader")
        cls.sc.call("db.connect", {"database_type": "postgres", "connection_params": params})

    @classmethod
    def _drop(cls):
        admin = pg_connect("postgres")
        with admin.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS {cls.database} WITH (FORCE)")
            cur.execute(f"DROP ROLE IF EXISTS {cls.role}")
        admin.close()

    def test_a_large_table_gets_its_estimate_until_a_refresh_counts_it(self):
        conn = pg_connect(self.database)
        with conn.cursor() as cur:
            # The planner's figure for a table past a million rows, without writing them.
            cur.execute("UPDATE pg_class SET reltuples = 5e6 WHERE oid = 'cat.t_a'::regclass")
        conn.close()
        try:
            for fresh, want in ((False, {"rowCount": 5000000, "estimated": True}), (True, {"rowCount": 3})):
                counts = self.sc.call("db.row_counts", {"pairs": self.pairs(["t_a", "t_b"]), "no_cache": fresh})
                got = _by_name(counts["counts"])
                self.assertEqual({k: v for k, v in got["t_a"].items() if k in ("rowCount", "estimated")}, want)
                self.assertEqual(got["t_b"]["rowCount"], 0)
        finally:
            conn = pg_connect(self.database)
            with conn.cursor() as cur:
                cur.execute("ANALYZE cat.t_a")
            conn.close()

    def test_columns_name_types_as_the_server_writes_them(self):
        columns = self.sc.call("db.columns", {"table_name": "t_a", "schema": "cat"})["columns"]
        self.assertEqual([(c["name"], c["type"]) for c in columns], [("id", "integer"), ("tags", "text[]")])
        preview = self.sc.call("db.preview_query", {"query": "select * from cat.t_a", "limit": 1})
        self.assertEqual([c["type"] for c in preview["columns"]], [c["type"] for c in columns])


class MySqlCatalogue(CatalogueCases, unittest.TestCase):
    unreadable = {"secret": "denied", "broken": "invalid"}
    # The server lists no columns for a view it cannot open.
    columns_of_unreadable = {"secret": ["id", "code"], "broken": []}
    # Estimates and column names would make the server open every table.
    wide_t_a = (None, None, [])

    @classmethod
    def setUpClass(cls):
        settings = mysql_settings()
        if settings is None or not os.environ.get("CORVANE_TEST_MYSQL_SOCKET"):
            raise unittest.SkipTest("CORVANE_TEST_MYSQL_HOST is not set (scripts/mysql.sh mysql_start)")
        cls.schema = f"catalogue_{os.getpid()}"
        cls.many = f"{cls.schema}_many"
        cls.user = f"cat_reader_{os.getpid()}"
        cls.addClassCleanup(cls._drop)
        mysql_admin(f"CREATE DATABASE {cls.schema}; CREATE DATABASE {cls.many}")
        mysql_admin(MYSQL_SETUP, cls.schema)
        mysql_admin("".join(f"CREATE TABLE m{i} (id int);" for i in range(MANY)), cls.many)
        host = settings["host"]
        grants = "".join(
            f"GRANT SELECT ON {cls.schema}.{t} TO '{cls.user}'@'{host}';"
            for t in ("t_a", "t_b", "ok_view", "base2", "broken")
        )
        mysql_admin(
            f"CREATE USER '{cls.user}'@'{host}' IDENTIFIED BY 'reader';{grants}"
            f"GRANT SELECT, INSERT ON {cls.schema}.secret TO '{cls.user}'@'{host}';"
            f"REVOKE SELECT ON {cls.schema}.secret FROM '{cls.user}'@'{host}';"
            f"GRANT SELECT ON {cls.many}.* TO '{cls.user}'@'{host}';"
        )
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        params = dict(settings, database=cls.schema, username=cls.user, password="reader")
        cls.sc.call("db.connect", {"database_type": "mysql", "connection_params": params})

    @classmethod
    def _drop(cls):
        host = mysql_settings()["host"]
        mysql_admin(
            f"DROP DATABASE IF EXISTS {cls.schema}; DROP DATABASE IF EXISTS {cls.many};"
            f" DROP USER IF EXISTS '{cls.user}'@'{host}'"
        )


if __name__ == "__main__":
    unittest.main()
