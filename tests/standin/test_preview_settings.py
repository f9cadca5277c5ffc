"""The preview servers' numeric settings read with bounds: each bad value (no number, not finite,
past its bounds or the database's range) ends a server before it serves, naming the setting, and
the sidecar answers the start with that reason; the widest statement bound PostgreSQL takes
serves."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

from sidecar_client import WAIT_S, CallError, StandInCase, bundle_env, http

EXIT_BAD_SETTING = 4
# (setting, a value it refuses)
BAD = [
    ("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S", "0"),
    ("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S", "-1"),
    ("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S", "nan"),
    ("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S", "inf"),
    # Past PostgreSQL's statement_timeout (2147483647 ms).
    ("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S", "2147484"),
    ("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S", "thirty"),
    ("CORVANE_PREVIEW_WORKERS", "0"),
    ("CORVANE_PREVIEW_WORKERS", "2.5"),
    ("CORVANE_PREVIEW_PROCESSES", "-1"),
    ("CORVANE_PREVIEW_MIN_PROCESSES", "1e400"),
    ("CORVANE_PREVIEW_SHRINK_S", "-inf"),
    ("CORVANE_PREVIEW_MAX_ROWS", "0"),
    ("CORVANE_PREVIEW_IDLE_S", "NaN"),
    ("CORVANE_PREVIEW_HEADER_S", "0"),
    ("CORVANE_PREVIEW_BODY_S", "1e100"),
    ("CORVANE_PREVIEW_MAX_CALLS_PER_PEER", "many"),
    ("CORVANE_PREVIEW_LOCK_WAIT_S", "-1"),
    ("PORT", "65536"),
    ("CORVANE_DB_PORT", "0"),
]


class PreviewSettings(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gen = cls.generate("rest", ["people"])

    def run_server(self, setting, value):
        env = dict(os.environ, **bundle_env(self.db))
        env[setting] = value
        return subprocess.run(
            [sys.executable, str(Path(self.gen["source_path"]) / "server.py")],
            env=env,
            capture_output=True,
            text=True,
            timeout=WAIT_S,
        )

    def test_each_bad_number_ends_the_server_naming_its_setting(self):
        for setting, value in BAD:
            with self.subTest(setting=setting, value=value):
                done = self.run_server(setting, value)
                self.assertEqual(done.returncode, EXIT_BAD_SETTING, done.stdout + done.stderr)
                self.assertIn(f"setting refused: {setting} must be", done.stdout)
                self.assertNotIn("Traceback", done.stderr)
                self.assertNotIn("listening on", done.stdout)


class RefusedSetting(StandInCase, unittest.TestCase):
    sidecar_env = {"CORVANE_PREVIEW_STATEMENT_TIMEOUT_S": "-1"}

    def test_the_sidecar_answers_it_as_the_start_error(self):
        rest, mcp = self.generate("rest", ["people"]), self.generate("mcp", ["people"])
        preview = {"bundle_dir": mcp["source_path"], "bundle_name": "people", "db_password": self.db["password"]}
        starts = [
            ("servers.start", lambda: self.start(rest), "servers.start_failed"),
            (
                "mcp.preview_start",
                lambda: self.sc.call("mcp.preview_start", dict(preview, role=None)),
                "mcp.preview_failed",
            ),
        ]
        for method, start, code in starts:
            with self.subTest(method):
                with self.assertRaises(CallError) as failed:
                    start()
                self.assertEqual(failed.exception.code, code)
                reason = failed.exception.details["reason"]
                self.assertIn("CORVANE_PREVIEW_STATEMENT_TIMEOUT_S must be a number from 0.001 to", reason)
                self.assertIn("'-1'", reason)


class WidestStatementBound(StandInCase, unittest.TestCase):
    # What PostgreSQL's statement_timeout takes at most (2147483647 ms).
    sidecar_env = {"CORVANE_PREVIEW_STATEMENT_TIMEOUT_S": "2147483.647"}

    def test_it_serves(self):
        port = self.start(self.generate("rest", ["people"]))["port"]
        self.assertEqual(http(port, "GET", "/api/people?per_page=1")[0], 200)


if __name__ == "__main__":
    unittest.main()
