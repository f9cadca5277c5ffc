"""One access policy generated in every style (REST, GraphQL, gRPC, SOAP and the MCP preview) and
the same table of callers sent to each: every style must give the same decision, with the same
refusal text and the same masked rows. Tokens come from the sidecar's own token method, signed with
the secret the sidecar made for this install; nothing sets CORVANE_PREVIEW_JWT_SECRET for it."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest
from unittest import mock
from pathlib import Path

from sidecar_client import RESOURCES, StandInCase, _admin, http, jwt, pg_settings

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402
from lxml import etree  # noqa: E402

ENVELOPE = "http://schemas.xmlsoap.org/soap/envelope/"
NS = "urn:corvane:guarded"
STYLES = ("rest", "graphql", "grpc", "soap", "mcp")

# One rule per table, so one bundle per style carries every rule of the table below.
POLICY = {
    "attribute_schema": [{"name": "org", "claim": "org"}, {"name": "sub", "claim": "sub"}],
    "masks_by_table": {"people": ["email"], "pairs": ["label"]},
    "rules": [
        {
            "effect": "allow",
            "action": ["search", "read"],
            "resource": {"table": ["people"]},
            "conditions": [{"attr": "subject.role", "op": "==", "value": "admin"}],
        },
        {
            "effect": "allow",
            "action": ["search", "read"],
            "resource": {"table": ["pairs"]},
            "conditions": [{"attr": "subject.attrs.org", "op": "==", "value": "acme"}],
        },
        # What "Any signed-in user (read)" writes: every signed token carries a subject.
        {
            "effect": "allow",
            "action": ["search", "read"],
            "resource": {"table": ["series"]},
            "conditions": [{"attr": "subject.attrs.sub", "op": "!=", "value": ""}],
        },
        # kinds: no rule, so nobody.
    ],
}

FIELDS = {"people": ["name", "email"], "pairs": ["region", "code", "label"], "series": ["id", "label"]}
ROWS = {
    "people": [["Ada", "****"], ["Alan", "****"]],
    "pairs": [["eu", "1", "****"], ["eu", "2", "****"]],
    "series": [["1", "item 1"], ["2", "item 2"]],
}
MODEL = {"people": "People", "pairs": "Pairs", "series": "Series", "kinds": "Kinds"}

ALLOWED, FORBIDDEN, UNAUTHORIZED = "allowed", 403, 401
# (table, caller, expected): the callers are made in setUpClass.
CASES = [
    ("people", "admin", ALLOWED),
    ("people", "acme", FORBIDDEN),  # a role rule with a token that has no role
    ("people", "anonymous", FORBIDDEN),
    ("people", "expired_admin", UNAUTHORIZED),
    ("people", "forged_admin", UNAUTHORIZED),
    ("pairs", "acme", ALLOWED),
    ("pairs", "admin", FORBIDDEN),  # the rule names a claim this token lacks
    ("pairs", "anonymous", FORBIDDEN),
    ("series", "plain", ALLOWED),
    ("series", "admin", ALLOWED),
    ("series", "acme", ALLOWED),
    ("series", "no_sub", FORBIDDEN),
    ("series", "anonymous", FORBIDDEN),
    ("series", "expired_plain", UNAUTHORIZED),
    ("kinds", "admin", FORBIDDEN),
    ("kinds", "anonymous", FORBIDDEN),
]


class Answer:
    """A style's answer in common terms: the rows it gave (fields as text), or its refusal."""

    def __init__(self, rows=None, refusal=None, native=None):
        self.rows, self.refusal, self.native = rows, refusal, native

    def __repr__(self):
        return f"Answer(rows={self.rows}, refusal={self.refusal!r}, native={self.native!r})"


def _texts(table, row):
    return [None if row.get(f) is None else str(row[f]) for f in FIELDS.get(table, ["id"])]


class Clients:
    """One caller per style for one generated bundle each."""

    def __init__(self, case, ports, previews):
        self.case, self.ports, self.previews = case, ports, previews

    def rest(self, table, authorization):
        headers = {"authorization": authorization} if authorization else {}
        status, _, raw = http(self.ports["rest"], "GET", f"/api/{table}?limit=2", headers=headers)
        value = json.loads(raw)
        if status == 200:
            return Answer(rows=[_texts(table, r) for r in value["items"]])
        return Answer(refusal=value["error"]["message"], native=status)

    def graphql(self, table, authorization):
        selection = " ".join(FIELDS.get(table, ["id"]))
        body = json.dumps({"query": f"{{ {table}(limit: 2) {{ {selection} }} }}"})
        headers = {"content-type": "application/json"}
        if authorization:
            headers["authorization"] = authorization
        status, _, raw = http(self.ports["graphql"], "POST", "/graphql", body, headers)
        value = json.loads(raw)
        if value.get("errors"):
            return Answer(refusal=value["errors"][0]["message"], native=(value.get("data") or {}).get(table))
        return Answer(rows=[_texts(table, r) for r in value["data"][table]])

    def grpc(self, table, authorization):
        with grpc.insecure_channel(f"127.0.0.1:{self.ports['grpc']}") as channel:
            d = grpc_runtime.ReflectionClient(channel).descriptors(["guarded.GuardedService"])
            m = d.service("guarded.GuardedService").methods_by_name[f"List{MODEL[table]}"]
            inp, out = d.message_class(m.input_type.full_name), d.message_class(m.output_type.full_name)
            call = channel.unary_unary(f"/guarded.GuardedService/{m.name}", inp.SerializeToString, out.FromString)
            metadata = [("authorization", authorization)] if authorization else []
            try:
                reply = call(grpc_runtime.to_message(inp, {"limit": 2}), timeout=60, metadata=metadata)
            except grpc.RpcError as err:
                return Answer(refusal=err.details(), native=err.code())
        return Answer(rows=[_texts(table, r) for r in grpc_runtime.to_json(reply).get("items", [])])

    def soap(self, table, authorization):
        envelope = (
            f'<?xml version="1.0"?><soap:Envelope xmlns:soap="{ENVELOPE}" xmlns:t="{NS}"><soap:Body>'
            f"<t:List{MODEL[table]}><t:limit>2</t:limit></t:List{MODEL[table]}></soap:Body></soap:Envelope>"
        )
        headers = {"content-type": "text/xml"}
        if authorization:
            headers["authorization"] = authorization
        _, _, raw = http(self.ports["soap"], "POST", "/soap", envelope, headers)
        root = etree.fromstring(raw)
        fault = root.find(f".//{{{ENVELOPE}}}Fault")
        if fault is not None:
            return Answer(refusal=fault.findtext("faultstring"), native=fault.findtext("faultcode"))
        rows = []
        for item in root.iter(f"{{{NS}}}item"):
            rows.append(_texts(table, {etree.QName(c).localname: c.text for c in item}))
        return Answer(rows=rows)

    def mcp(self, table, authorization):
        params = {"name": f"search_{table}", "arguments": {"limit": 2}}
        if authorization:
            params["_meta"] = {"authorization": authorization}
        message = {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": params}
        answer = self.case.sc.call("mcp.preview_send", {"preview_id": self.previews["mcp"], "message": message})
        result = answer["response"]["result"]
        value = json.loads(result["content"][0]["text"])
        if result.get("isError"):
            return Answer(refusal=value["error"]["message"], native=value["error"]["code"])
        return Answer(rows=[_texts(table, r) for r in value])


def bundle_everywhere(case, **params):
    """Generates the policy's tables in every style and starts each; (ports, previews)."""
    tables = ["people", "pairs", "series", "kinds"]
    ports, previews = {}, {}
    for style in STYLES:
        gen = case.generate(style, tables, bundle_name="guarded", **params)
        if style == "mcp":
            preview = case.sc.call(
                "mcp.preview_start",
                {
                    "bundle_dir": gen["source_path"],
                    "bundle_name": "guarded",
                    "db_password": case.db["password"],
                    "role": None,
                },
            )["preview_id"]
            case.addClassCleanup(case.sc.call, "mcp.preview_stop", {"preview_id": preview})
            previews["mcp"] = preview
        else:
            ports[style] = case.start(gen)["port"]
    return Clients(case, ports, previews)


class AccessAcrossStyles(StandInCase, unittest.TestCase):
    # Empty: the sidecar must make and pass on a secret of its own.
    sidecar_env = {"CORVANE_PREVIEW_JWT_SECRET": ""}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clients = bundle_everywhere(cls, abac_policy=POLICY)

        def made(claims):
            return "Bearer " + cls.sc.call("servers.preview_token", {"claims": claims, "ttl_seconds": None})["token"]

        secret = (cls.sc.data / "preview_jwt_secret").read_text().strip()
        past = int(time.time()) - 3600
        cls.callers = {
            "admin": made({"role": "admin", "sub": "ada"}),
            "acme": made({"org": "acme", "sub": "bob"}),
            "plain": made({"sub": "carol"}),
            "no_sub": made({"role": "admin"}),
            "anonymous": None,
            # The same secret, but an hour past its expiry: no waiting for a real token to age.
            "expired_admin": "Bearer " + jwt({"role": "admin", "sub": "ada", "iat": past, "exp": past + 900}, secret),
            "expired_plain": "Bearer " + jwt({"sub": "carol", "iat": past, "exp": past + 900}, secret),
            "forged_admin": "Bearer " + jwt({"role": "admin", "sub": "ada"}, "not-the-install-secret"),
        }

    def test_every_style_gives_the_same_answer(self):
        for table, caller, expected in CASES:
            answers = {s: getattr(self.clients, s)(table, self.callers[caller]) for s in STYLES}
            with self.subTest(table=table, caller=caller):
                reference = answers["rest"]
                if expected == ALLOWED:
                    self.assertEqual(reference.rows, ROWS[table], reference)
                else:
                    self.assertEqual(reference.native, expected, reference)
                for style, answer in answers.items():
                    self.assertEqual((answer.rows, answer.refusal), (reference.rows, reference.refusal), style)
                if expected != ALLOWED:
                    self.assertIsNone(answers["graphql"].native)
                    self.assertEqual(answers["soap"].native, "soap:Client")
                    self.assertEqual(
                        answers["grpc"].native,
                        grpc.StatusCode.UNAUTHENTICATED
                        if expected == UNAUTHORIZED
                        else grpc.StatusCode.PERMISSION_DENIED,
                    )
                    self.assertEqual(answers["mcp"].native, "unauthorized" if expected == UNAUTHORIZED else "forbidden")

    def test_the_secret_is_the_install_s_own_and_owner_only(self):
        path = self.sc.data / "preview_jwt_secret"
        self.assertEqual(path.stat().st_mode & 0o777, 0o600)
        secret = path.read_text().strip()
        self.assertGreaterEqual(len(secret), 43)  # 32 bytes as base64url
        for log in (self.sc.data / "server_logs").glob("*.log"):
            self.assertNotIn(secret, log.read_text(errors="replace"), log.name)
        listed = json.dumps(self.sc.call("servers.list", {}))
        self.assertNotIn(secret, listed)

    def test_the_openapi_document_declares_the_bearer_scheme(self):
        _, _, raw = http(self.clients.ports["rest"], "GET", "/openapi.json")
        doc = json.loads(raw)
        self.assertEqual(
            doc["components"]["securitySchemes"]["bearerAuth"],
            {"type": "http", "scheme": "bearer", "bearerFormat": "JWT"},
        )
        self.assertIn({"bearerAuth": []}, doc["security"])


class InstallSecret(unittest.TestCase):
    """The secret file: made once, owner-only, its text reused, a broken one replaced."""

    def setUp(self):
        sys.path.insert(0, str(RESOURCES))
        from sidecar.domain import preview_tokens

        self.tokens = preview_tokens
        self.data = Path(tempfile.mkdtemp(prefix="corvane-secret-"))
        self.addCleanup(shutil.rmtree, self.data, True)
        # The whole environment comes back as it was when the test ends.
        environment = mock.patch.dict(os.environ, {"CORVANE_SIDECAR_DATA_DIR": str(self.data)})
        environment.start()
        self.addCleanup(environment.stop)
        os.environ.pop(preview_tokens.SECRET_ENV, None)
        self.path = self.data / preview_tokens.SECRET_FILE

    def test_made_once_and_reused(self):
        first = self.tokens.secret()
        self.assertEqual(self.path.stat().st_mode & 0o777, 0o600)
        self.assertEqual(self.tokens.secret(), first)
        self.assertEqual(list(self.data.iterdir()), [self.path])  # no temporary file left behind

    def test_a_wider_mode_is_narrowed_and_an_empty_file_replaced(self):
        kept = "k" * 43
        self.path.write_text(kept + "\n")
        self.path.chmod(0o644)
        self.assertEqual(self.tokens.secret(), kept)
        self.assertEqual(self.path.stat().st_mode & 0o777, 0o600)
        self.path.write_text("")
        made = self.tokens.secret()
        self.assertGreaterEqual(len(made), 43)
        self.assertEqual(self.path.read_text().strip(), made)
        self.assertEqual(self.tokens.secret(), made)

    def test_the_environment_wins_and_reaches_the_servers(self):
        os.environ[self.tokens.SECRET_ENV] = "from-the-environment"
        self.assertEqual(self.tokens.add_to_env({}), {self.tokens.SECRET_ENV: "from-the-environment"})
        self.assertEqual(self.tokens.add_to_env({self.tokens.SECRET_ENV: "own"}), {self.tokens.SECRET_ENV: "own"})
        self.assertFalse(self.path.exists())


class PolicyAtGeneration(StandInCase, unittest.TestCase):
    def test_a_policy_over_a_custom_query_is_refused(self):
        from sidecar_client import CallError

        with self.assertRaises(CallError) as refused:
            self.generate("rest", [], custom_query="select name from standin.people", abac_policy=POLICY)
        self.assertEqual(refused.exception.code, "gen.schema_incompatible")
        self.generate("rest", [], custom_query="select name from standin.people")  # without one it is served

    def test_the_readme_says_how_tokens_are_checked_only_with_rules(self):
        for style in STYLES:
            with self.subTest(style=style):
                guarded = self.generate(style, ["people"], abac_policy=POLICY)
                text = (Path(guarded["source_path"]) / "README.md").read_text()
                self.assertIn("## Access rules", text)
                self.assertIn("CORVANE_PREVIEW_JWT_SECRET", text)
                self.assertIn("Test token", text)
        self.assertNotIn(
            "## Access rules", (Path(self.generate("rest", ["people"])["source_path"]) / "README.md").read_text()
        )


class RoleAcrossStyles(StandInCase, unittest.TestCase):
    """The bundle's database role holds in every style: a role without rights refuses alike."""

    role = f"corvane_norights_{os.getpid()}"

    @classmethod
    def setUpClass(cls):
        # Registered first, so it runs last: after the servers that use the role have stopped.
        cls.addClassCleanup(cls._drop_role)
        super().setUpClass()
        cls._role_sql(f"CREATE ROLE {cls.role} NOLOGIN")
        cls.clients = bundle_everywhere(cls, db_role=cls.role)

    @classmethod
    def _role_sql(cls, statement):
        admin = _admin()
        with admin.cursor() as cur:
            cur.execute(f"DROP ROLE IF EXISTS {cls.role}")
            if statement:
                cur.execute(statement)
        admin.close()

    @classmethod
    def _drop_role(cls):
        if pg_settings() is not None:
            cls._role_sql(None)

    def test_a_role_without_rights_refuses_in_every_style(self):
        answers = {s: getattr(self.clients, s)("people", None) for s in STYLES}
        self.assertEqual(answers["rest"].native, 502, answers["rest"])
        for style, answer in answers.items():
            self.assertIsNone(answer.rows, style)
            self.assertEqual(answer.refusal, answers["rest"].refusal, style)


if __name__ == "__main__":
    unittest.main()
