"""Every engine module and every API style module offers its whole interface, so a new one that
leaves a member out fails here, not in the middle of a user's generation. Needs no database."""

import sys
import unittest

from sidecar_client import RESOURCES

sys.path.insert(0, str(RESOURCES))
from sidecar import engines, styles  # noqa: E402


def members(protocol):
    return sorted(
        n for n in set(dir(protocol)) | set(getattr(protocol, "__annotations__", {})) if not n.startswith("_")
    )


class Interfaces(unittest.TestCase):
    def test_each_module_has_every_member(self):
        registries = [(engines.Engine, engines.MODULES), (styles.Style, styles.STYLES)]
        for protocol, registry in registries:
            for name, module in registry.items():
                with self.subTest(interface=protocol.__name__, module=name):
                    missing = [m for m in members(protocol) if not hasattr(module, m)]
                    self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
