"""Parameters as the sidecar reads them at its edge: every method answers a payload of the wrong
shape with its own error code (never a crash of the handler), and the readers' codes and texts
are those the program relies on. Needs no database."""

import sys
import unittest

from sidecar_client import RESOURCES, CallError, Sidecar

sys.path.insert(0, str(RESOURCES))
from sidecar import methods  # noqa: E402,F401  (registers every method)
from sidecar.registry import METHODS  # noqa: E402

# Payloads a caller other than the program could send: none, other JSON than an object, an
# object of the wrong types.
WRONG_SHAPES = [None, [], "text", 7, {}, {"generation_id": 5, "gen_id": 5, "draft_id": 5, "path": 5, "url": 5}]


class Params(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No console: the cloud methods answer "velloc.not_configured" instead of reaching out.
        cls.sc = Sidecar({"CORVANE_VELLOC_URL": "", "CORVANE_OPENER": "/bin/false"})
        cls.addClassCleanup(cls.sc.close)

    def answer(self, name, payload):
        """("ok", reply or items) or ("error", code, details)."""
        try:
            if not METHODS[name].stream:
                return "ok", self.sc.call(name, payload)
            stream = self.sc.stream(name, payload)
            kind, value = stream.next()
            if kind == "error":
                raise CallError(value)
            if kind == "end":
                return "ok", []
            stream.end()  # a stream that waits on the page's frames ends with its side
            return "ok", [value] + stream.collect()
        except CallError as e:
            return "error", e.code, e.details

    def test_no_method_fails_on_a_payload_of_the_wrong_shape(self):
        for name in sorted(METHODS):
            for payload in WRONG_SHAPES:
                with self.subTest(method=name, payload=payload):
                    got = self.answer(name, payload)
                    self.assertNotEqual(got[:2], ("error", "sidecar.internal"), got)

    def test_the_readers_answer_with_the_codes_callers_know(self):
        cases = [
            ("auth.login", None, ("error", "invalid_params", {"key": "email"})),
            ("auth.login", {"email": "a@b.c", "password": 1}, ("error", "invalid_params", {"key": "password"})),
            ("auth.complete_desktop_exchange", {"code": "c"}, ("error", "invalid_params", {"key": "verifier"})),
            ("velloc.list_projects", [], ("error", "invalid_params", {"key": "workspace_id"})),
            ("velloc.deploy", {"workspaceId": "w"}, ("error", "invalid_params", {"key": "projectId"})),
            ("fs.list_dir", {"path": ""}, ("error", "fs.invalid_path", {"path": ""})),
            ("history.get", {"gen_id": 5}, ("error", "history.not_found", {"generation_id": 5})),
            ("drafts.get", "text", ("error", "drafts.not_found", {"draft_id": None})),
            (
                "drafts.save",
                {"draft_id": ""},
                ("error", "drafts.save_failed", {"reason": "a draft needs a non-empty text draft_id"}),
            ),
            ("gen.generate", [], ("error", "gen.template_error", {"reason": "parameters must be an object"})),
            (
                "gen.save_artifact",
                {"artifact_path": "/nonexistent"},
                ("error", "gen.artifact_not_found", {"artifact_path": "/nonexistent"}),
            ),
            (
                "schema_cache.get",
                7,
                ("error", "schema_cache.invalid_key", {"expected": ["host", "port", "database", "username"]}),
            ),
            (
                "db.columns",
                {},
                (
                    "error",
                    "db.invalid_config",
                    {"context": {"field": "table_name", "reason": "table_name is required"}},
                ),
            ),
            (
                "db.preview_query",
                {"limit": True},
                (
                    "error",
                    "db.invalid_config",
                    {"context": {"field": "limit", "reason": "limit must be a non-negative integer"}},
                ),
            ),
            # echo answers the payload exactly as sent, whatever it is.
            ("echo", None, ("ok", None)),
            ("echo", [1, "two"], ("ok", [1, "two"])),
            ("drafts.list", None, ("ok", {"drafts": [], "owner_sub": "local-only"})),
        ]
        for name, payload, expected in cases:
            with self.subTest(method=name, payload=payload):
                self.assertEqual(self.answer(name, payload), expected)


if __name__ == "__main__":
    unittest.main()
