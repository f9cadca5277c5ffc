"""What the documents promise, from the generator alone (the servers' side is in the suites of each
style and in the conformance stage): the bounds of integer columns, from each engine's type
texts, as the range a column really holds (MySQL's unsigned and narrow types included); the
writes of a table only where its policy and the access rules let one succeed. Needs no database."""

import json
import sys
import unittest

from sidecar_client import RESOURCES

sys.path.insert(0, str(RESOURCES))
from sidecar import engines, styles  # noqa: E402
from sidecar.engines import mysql, postgres  # noqa: E402

# (engine, type text as the catalogue writes it, the bounds; None: no integer bounds)
CASES = [
    (postgres, "smallint", (-32768, 32767)),
    (postgres, "integer", (-(2**31), 2**31 - 1)),
    (postgres, "bigint", (-(2**63), 2**63 - 1)),
    (postgres, "oid", (0, 2**32 - 1)),
    (postgres, "smallint[]", (-32768, 32767)),
    (postgres, "numeric(10,2)", None),
    (postgres, "text", None),
    (mysql, "tinyint(4)", (-128, 127)),
    (mysql, "tinyint(3) unsigned", (0, 255)),
    (mysql, "smallint(5) unsigned", (0, 65535)),
    (mysql, "mediumint(9)", (-8388608, 8388607)),
    (mysql, "mediumint(8) unsigned", (0, 16777215)),
    (mysql, "int(10) unsigned", (0, 2**32 - 1)),
    (mysql, "bigint(20) unsigned", (0, 2**64 - 1)),
    (mysql, "int(11) unsigned zerofill", (0, 2**32 - 1)),
    (mysql, "tinyint(1)", None),  # a boolean
    (mysql, "year(4)", (0, 2155)),
    (mysql, "decimal(30,10)", None),
]


def endpoint(type_text, kind, policy="read_only", engine=postgres):
    """One column "n" of this type, as the generation records it from the engine's catalogue."""
    bounds = engine.int_bounds(type_text)
    return {
        "digits_as_text": ["n"] if engines.digits_as_text(engine, type_text) else [],
        "bounds": {"n": bounds} if bounds else {},
        "path": "t",
        "route": "t",
        "table": "t",
        "schema": "s",
        "columns": ["n"],
        "kinds": {"n": kind},
        "arrays": {"n": False},
        "nullable": {"n": False},
        "db_types": {"n": type_text},
        "omitted": [],
        "masked": [],
        "renames": {},
        "key_columns": ["n"],
        "filterable": [],
        "mandatory_filters": [],
        "sortable": [],
        "default_sort": None,
        "policy": policy,
    }


class Bounds(unittest.TestCase):
    def test_each_type_states_the_range_its_column_holds(self):
        for engine, type_text, bounds in CASES:
            with self.subTest(engine=engine.ID, type=type_text):
                kind, _ = engine.column_kind(type_text)
                e = endpoint(type_text, kind, engine=engine)
                self.assertEqual(styles.common.int_bounds(e, "n", kind), bounds)
                schema = json.loads(styles.rest.files("api", [e], None, None)["openapi.json"])
                value = schema["components"]["schemas"]["T"]["properties"]["n"]
                words = f"from {bounds[0]} to {bounds[1]}" if bounds else None
                if bounds and value["type"] == "integer":
                    self.assertEqual((value["minimum"], value["maximum"]), bounds)
                elif bounds:  # 64-bit integers travel as text: the bounds are words
                    self.assertIn(words, value["description"])
                else:
                    self.assertNotIn("minimum", value)
                proto = styles.grpc.proto("api", [e])
                self.assertEqual(f"// {words}" in proto, bool(bounds), proto)
                wsdl = styles.soap.wsdl("api", [e])
                self.assertEqual(f"<xsd:documentation>{words}</xsd:documentation>" in wsdl, bool(bounds))
                self.assertEqual(f"# {words}" in styles.graphql.graphql([e]), bool(bounds))


# (engine, type text, its REST schema's type and format, GraphQL type, XML Schema type, proto scalar):
# integers of 32 bits, signed or unsigned, are JSON numbers; 64-bit ones and exact decimals the
# text of their digits; money its amount.
FORMS = [
    (mysql, "int(10) unsigned", ("integer", "int64"), "UnsignedInt", "xsd:long", "int64"),
    (mysql, "int(11)", ("integer", "int32"), "Int", "xsd:int", "int32"),
    (mysql, "mediumint(8) unsigned", ("integer", "int64"), "UnsignedInt", "xsd:long", "int64"),
    (mysql, "smallint(5) unsigned", ("integer", "int32"), "Int", "xsd:int", "int32"),
    (mysql, "tinyint(3) unsigned", ("integer", "int32"), "Int", "xsd:short", "int32"),
    (mysql, "year(4)", ("integer", "int32"), "Int", "xsd:short", "int32"),
    (mysql, "bigint(20)", ("string", "int64"), "BigInt", "xsd:long", "int64"),
    (mysql, "bigint(20) unsigned", ("string", "uint64"), "Decimal", "tns:Decimal", "string"),
    (postgres, "oid", ("integer", "int64"), "UnsignedInt", "xsd:long", "int64"),
    (postgres, "bigint", ("string", "int64"), "BigInt", "xsd:long", "int64"),
    (postgres, "money", ("string", "decimal"), "Decimal", "tns:Decimal", "string"),
    (postgres, "numeric(10,2)", ("string", "decimal"), "Decimal", "tns:Decimal", "string"),
]


class Forms(unittest.TestCase):
    def test_each_type_is_documented_in_the_form_its_values_travel(self):
        for engine, type_text, (json_type, json_format), gql, xsd, proto in FORMS:
            with self.subTest(engine=engine.ID, type=type_text):
                kind, _ = engine.column_kind(type_text)
                e = endpoint(type_text, kind, engine=engine)
                doc = json.loads(styles.rest.files("api", [e], None, None)["openapi.json"])
                value = doc["components"]["schemas"]["T"]["properties"]["n"]
                self.assertEqual((value["type"], value.get("format")), (json_type, json_format))
                if json_type == "integer":
                    self.assertEqual((value["minimum"], value["maximum"]), tuple(engine.int_bounds(type_text)))
                row = styles.mcp.mcp_manifest("api", [e])["tools"][0]["rowSchema"]
                self.assertEqual(row["properties"]["n"], value)
                self.assertIn(f"  n: {gql}!", styles.graphql.graphql([e]))
                self.assertIn(f'name="n" type="{xsd}"', styles.soap.wsdl("api", [e]))
                self.assertIn(f"  {proto} n = 1;", styles.grpc.proto("api", [e]))
                served = styles.common.served(e)["fields"][0]
                self.assertEqual(served["digits_as_text"], json_type == "string")


def rule(actions, tables=(), effect="allow"):
    return {"effect": effect, "action": list(actions), "resource": {"table": list(tables)}, "conditions": []}


# (table policy, access rules or None, the operations of the list path, of the item path)
WRITES = [
    ("read_only", None, ["get"], ["get"]),
    ("locked", None, ["get"], ["get"]),
    ("read_write", None, ["get", "post"], ["delete", "get", "patch", "put"]),
    ("read_write", {"rules": [rule(["search", "read", "insert"], ["t"])]}, ["get", "post"], ["get"]),
    ("read_write", {"rules": [rule(["update"])]}, ["get"], ["get", "patch", "put"]),
    # A rule of another table, or one that denies, allows nothing here.
    (
        "read_write",
        {"rules": [rule(["insert", "delete"], ["other"]), rule(["delete"], effect="deny")]},
        ["get"],
        ["get"],
    ),
    ("read_only", {"rules": [rule(["insert", "update", "delete"])]}, ["get"], ["get"]),
]


class Writes(unittest.TestCase):
    def test_a_write_is_documented_only_where_it_can_succeed(self):
        for table_policy, rules, listed, item in WRITES:
            with self.subTest(policy=table_policy, rules=rules):
                e = endpoint("integer", "int32", table_policy)
                paths = json.loads(styles.rest.files("api", [e], rules, None)["openapi.json"])["paths"]
                self.assertEqual(sorted(paths["/api/t"]), listed)
                self.assertEqual(sorted(paths["/api/t/{n}"]), item)


if __name__ == "__main__":
    unittest.main()
