"""Callers' tokens at the REST and GraphQL preview servers: signature, algorithm, the JOSE header and
claims set as JSON objects, exp and nbf as NumericDates with a small leeway, one refusal text."""

import base64
import hashlib
import hmac
import json
import time
import unittest

from sidecar_client import StandInCase, http

SECRET = "token-test-secret"
REFUSED = "invalid or expired token"
POLICY = {
    "attribute_schema": [],
    "rules": [
        {
            "effect": "allow",
            "action": ["search", "read"],
            "resource": {"table": []},
            "conditions": [{"attr": "subject.role", "op": "==", "value": "admin"}],
        }
    ],
}


def _part(data):
    text = data if isinstance(data, str) else json.dumps(data)
    return base64.urlsafe_b64encode(text.encode()).rstrip(b"=").decode()


def token(claims, header=None, secret=SECRET):
    """A signed token from objects or raw JSON texts, so malformed parts can be signed too."""
    head, body = _part(header if header is not None else {"alg": "HS256", "typ": "JWT"}), _part(claims)
    signature = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{base64.urlsafe_b64encode(signature).rstrip(b'=').decode()}"


def cases():
    now = int(time.time())
    admin = {"role": "admin"}
    return [
        # (case, authorization header, accepted)
        ("valid", "Bearer " + token(admin), True),
        ("exp ahead", "Bearer " + token(dict(admin, exp=now + 3600)), True),
        ("exp just past, within the leeway", "Bearer " + token(dict(admin, exp=now - 5)), True),
        ("nbf just ahead, within the leeway", "Bearer " + token(dict(admin, nbf=now + 5)), True),
        ("exp past", "Bearer " + token(dict(admin, exp=now - 3600)), False),
        ("exp as a string", "Bearer " + token(dict(admin, exp=str(now - 3600))), False),
        ("exp as a future string", "Bearer " + token(dict(admin, exp=str(now + 3600))), False),
        ("exp true", "Bearer " + token(dict(admin, exp=True)), False),
        ("exp NaN", "Bearer " + token('{"role": "admin", "exp": NaN}'), False),
        ("nbf in the future", "Bearer " + token(dict(admin, nbf=now + 3600)), False),
        ("nbf as a string", "Bearer " + token(dict(admin, nbf=str(now))), False),
        ("header an array", "Bearer " + token(admin, header=["HS256"]), False),
        ("header not JSON", "Bearer " + token(admin, header="{alg"), False),
        ("claims an array", "Bearer " + token(["admin"]), False),
        ("alg none", "Bearer " + token(admin, header={"alg": "none"}).rsplit(".", 1)[0] + ".", False),
        ("alg HS512", "Bearer " + token(admin, header={"alg": "HS512"}), False),
        ("wrong key", "Bearer " + token(admin, secret="another-secret"), False),
        ("two parts", "Bearer " + token(admin).rsplit(".", 1)[0], False),
        ("not base64url", "Bearer " + token(admin).replace(".", ".*", 1), False),
        ("basic scheme", "Basic " + token(admin), False),
        ("no token", "Bearer ", False),
    ]


class Tokens(StandInCase, unittest.TestCase):
    sidecar_env = {"CORVANE_PREVIEW_JWT_SECRET": SECRET}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.rest = cls.start(cls.generate("rest", ["pairs"], bundle_name="token_rest", abac_policy=POLICY))["port"]
        cls.gql = cls.start(cls.generate("graphql", ["pairs"], bundle_name="token_gql", abac_policy=POLICY))["port"]

    def test_rest(self):
        for case, authorization, accepted in cases():
            with self.subTest(case=case):
                status, _, raw = http(self.rest, "GET", "/api/pairs", headers={"authorization": authorization})
                if accepted:
                    self.assertEqual((status, len(json.loads(raw)["items"])), (200, 3), raw)
                else:
                    self.assertEqual((status, json.loads(raw)["error"]["message"]), (401, REFUSED))

    def test_graphql(self):
        query = json.dumps({"query": "{ pairs { code } }"})
        for case, authorization, accepted in cases():
            with self.subTest(case=case):
                headers = {"authorization": authorization, "content-type": "application/json"}
                status, _, raw = http(self.gql, "POST", "/graphql", query, headers)
                value = json.loads(raw)
                if accepted:
                    self.assertEqual((status, len(value["data"]["pairs"])), (200, 3), raw)
                else:
                    self.assertEqual((status, value["errors"][0]["message"]), (401, REFUSED))
                    self.assertNotIn("data", value)


if __name__ == "__main__":
    unittest.main()
