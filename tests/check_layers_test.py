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


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for file, text, expected in CASES:
            with self.subTest(file=file, text=text), tempfile.TemporaryDirectory() as root:
                for path, content in {**TREE, file: text}.items():
                    (Path(root) / path).parent.mkdir(parents=True, exist_ok=True)
                    (Path(root) / path).write_text(content)
                got = [v.split(": ", 1)[0] for v in check_layers.violations(root)]
                self.assertEqual(got, expected)


if __name__ == "__main__":
    unittest.main()
