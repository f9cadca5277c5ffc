"""The layering check on small trees: which includes it refuses and which it lets through."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import check_layers  # noqa: E402

# Headers every case can include.
TREE = {
    "src/json/json.hpp": "",
    "src/args/args.hpp": '#include "json/json.hpp"\n',
    "src/platform/data_dir.hpp": "",
    "src/ipc/client.hpp": "",
    "src/shell/shell.hpp": "",
    "src/commands/command.hpp": "",
    "src/app/lib.hpp": "",
    "config/app_config.hpp": "",
    "config/identity.hpp.in": "",
}

# (file, its text, the violations expected, as "file:line" or "file" for one in no layer)
CASES = [
    ("src/shell/services.cpp", '#include "commands/command.hpp"\n', ["src/shell/services.cpp:1"]),
    ("src/shell/services.cpp", '#include "shell/shell.hpp"\n#include "args/args.hpp"\n', []),
    ("src/commands/fs.cpp", '#include "shell/shell.hpp"\n#include "ipc/client.hpp"\n', []),
    ("src/args/args.cpp", '#include "args/args.hpp"\n\n#include "commands/command.hpp"\n', ["src/args/args.cpp:3"]),
    ("config/capabilities.hpp", '#include "shell/shell.hpp"\n', ["config/capabilities.hpp:1"]),
    ("src/platform/linux/opener.cpp", '#include "ipc/client.hpp"\n', ["src/platform/linux/opener.cpp:1"]),
    ("src/sidecar/supervisor.cpp", '#include "platform/data_dir.hpp"\n', []),
    ("src/deep_link/dispatch.cpp", '#include "app/lib.hpp"\n', ["src/deep_link/dispatch.cpp:1"]),
    ("src/app/main.cpp", '#include "app/lib.hpp"\n#include "config/app_config.hpp"\n', []),
    # From the top and from src/ alike; a generated header counts by its template.
    (
        "src/shell/assets.cpp",
        '#include "config/identity.hpp"\n#include "src/app/lib.hpp"\n',
        ["src/shell/assets.cpp:2"],
    ),
    # Libraries and system headers are outside the layers.
    ("src/json/json.cpp", '#include <nlohmann/json.hpp>\n#include "fmt/format.h"\n', []),
    # Commented-out includes do not count.
    ("src/ipc/client.cpp", '// #include "app/lib.hpp"\n/* #include "shell/shell.hpp"\n */\n', []),
    ("src/brand_new.cpp", '#include "json/json.hpp"\n', ["src/brand_new.cpp"]),
]


def run_cases(case, tree, cases, check):
    """Each case's file added to the tree; the places `check` reports must be the expected ones."""
    for file, text, expected in cases:
        with case.subTest(file=file, text=text), tempfile.TemporaryDirectory() as root:
            for path, content in {**tree, file: text}.items():
                (Path(root) / path).parent.mkdir(parents=True, exist_ok=True)
                (Path(root) / path).write_text(content)
            case.assertEqual([v.split(": ", 1)[0] for v in check(root)], expected)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        run_cases(self, TREE, CASES, check_layers.violations)


# The sidecar's modules every case can import.
S = "build-resources/sidecar/"
PY_TREE = {
    S + "__init__.py": "",
    S + "errors.py": "",
    S + "store.py": "from .errors import SidecarError\n",
    S + "engines/__init__.py": "from . import postgres\n",
    S + "engines/postgres.py": "from ..errors import SidecarError\n",
    S + "styles/__init__.py": "",
    S + "domain/__init__.py": "",
    S + "domain/database.py": "from .. import engines\n",
    S + "domain/servers/__init__.py": "from . import kept\n",
    S + "domain/servers/kept.py": "from . import logs\n",
    S + "domain/servers/logs.py": "from ... import notices\n",
    S + "domain/servers/launch.py": "from .. import database\n",
    S + "notices.py": "",
    S + "methods/__init__.py": "",
    S + "methods/database.py": "from ..domain import database\n",
    S + "server.py": "from . import methods\n",
    S + "bundles/preview_runtime/__init__.py": "from .db import DB\n",
    S + "bundles/preview_runtime/db.py": "import json\n",
    S + "bundles/preview_runtime/base.py": "",
    S + "bundles/preview_runtime/access.py": "",
    S + "bundles/preview_runtime/postgres.py": "",
    S + "bundles/grpc_runtime.py": "",
}

# (file, its text, the violations expected, as "file:line" or "file" for one in no layer)
PY_CASES = [
    (S + "methods/fs.py", "from ..domain import database\nfrom .. import store, errors\n", []),
    # Upward, also from inside a function and in every spelling of the import.
    (S + "domain/drafts.py", "def f():\n    from ..methods import database\n", [S + "domain/drafts.py:2"]),
    (S + "domain/drafts.py", "from .. import methods\n", [S + "domain/drafts.py:1"]),
    (S + "domain/drafts.py", "import sidecar.methods.database\n", [S + "domain/drafts.py:1"]),
    (S + "domain/drafts.py", "from sidecar.server import run\n", [S + "domain/drafts.py:1"]),
    (S + "engines/mysql.py", "from ..domain.database import run\n", [S + "engines/mysql.py:1"]),
    # The kept processes and their files sit below the domain that starts servers from bundles.
    (S + "domain/servers/state.py", "from ... import notices\nfrom . import kept, logs\n", []),
    (S + "domain/servers/kept.py", "from . import launch\n", [S + "domain/servers/kept.py:1"]),
    (S + "domain/servers/exposure.py", "from .. import database\n", [S + "domain/servers/exposure.py:1"]),
    (S + "domain/mcp_previews.py", "from .servers import kept, launch\n", []),
    (S + "store.py", "from .methods import database\n", [S + "store.py:1"]),
    (S + "errors.py", "from . import store\n", [S + "errors.py:1"]),
    # The bundles' runtime imports only itself and libraries.
    (S + "bundles/rest_server.py", "import preview_runtime as rt\nimport psycopg2\n", []),
    (S + "bundles/preview_runtime/values.py", "from . import access, base\nimport psycopg2\n", []),
    # Inside it the engines build on its base, and the registry on the engines, never back.
    (S + "bundles/preview_runtime/postgres.py", "from . import base\n", []),
    (S + "bundles/preview_runtime/db.py", "from .postgres import Postgres\n", []),
    (S + "bundles/preview_runtime/values.py", "from .db import DB\n", [S + "bundles/preview_runtime/values.py:1"]),
    (S + "bundles/preview_runtime/base.py", "from . import postgres\n", [S + "bundles/preview_runtime/base.py:1"]),
    (S + "bundles/preview_runtime/serving.py", "from ..grpc_runtime import x\nfrom .db import DB\n", []),
    (
        S + "bundles/preview_runtime/values.py",
        "from ...errors import SidecarError\n",
        [S + "bundles/preview_runtime/values.py:1"],
    ),
    (S + "bundles/grpc_server.py", "from sidecar.domain import database\n", [S + "bundles/grpc_server.py:1"]),
    # The sidecar may use the bundles' runtime (its gRPC client does).
    (S + "domain/grpc_client.py", "def f():\n    from ..bundles import grpc_runtime\n", []),
    # A name that is not a module is the package's attribute.
    (S + "domain/endpoints.py", "from ..engines import module as engine_module\n", []),
    (S + "brand_new.py", "import json\n", [S + "brand_new.py"]),
]


class CheckSidecarLayers(unittest.TestCase):
    def test_cases(self):
        run_cases(self, PY_TREE, PY_CASES, check_layers.py_violations)


if __name__ == "__main__":
    unittest.main()
