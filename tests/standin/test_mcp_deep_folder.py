"""An MCP preview in a data folder deep enough that its socket's whole path is longer than a Unix
socket address holds (107 bytes), as a long home folder gives: it still starts and answers."""

import shutil
import tempfile
import unittest
from pathlib import Path

from sidecar_client import StandInCase


class McpPreviewInADeepFolder(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A folder of this run's own: runs at once must neither share one nor remove another's.
        root = Path(tempfile.mkdtemp(prefix=f"corvane-deep-{'d' * 40}-"))
        cls.addClassCleanup(shutil.rmtree, root, True)
        cls.deep = root / ("home-of-a-long-user-name-" * 2) / "sidecar"
        cls.deep.mkdir(parents=True)
        cls.sidecar_env = {"CORVANE_SIDECAR_DATA_DIR": str(cls.deep)}
        super().setUpClass()

    def test_the_preview_answers_over_its_socket(self):
        self.assertGreater(len(str(self.deep / "mcp_sockets" / f"{'0' * 32}.sock")), 107)
        gen = self.generate("mcp", ["people"])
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
            {"preview_id": preview, "message": {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}},
        )["response"]
        self.assertIn("search_people", [t["name"] for t in answer["result"]["tools"]])


if __name__ == "__main__":
    unittest.main()
