"""The catalogue of every engine the page offers, written once in config/engines.json, which the
page's build reads too. A row holds an engine's facts: its id and name, default port, the driver
the sidecar needs (absent: none exists here), other names records use for it (`aliases`), the
connection form's fields and labels, what a draft keeps and the secrets a connection needs, its
system schemas, and how the page shows it (badge, logo colour, history filter)."""

import json
from pathlib import Path

FILE = Path(__file__).resolve().parents[3] / "config" / "engines.json"
ENTRIES: list = json.loads(FILE.read_text(encoding="utf-8"))
_BY_ID: dict = {e["id"]: e for e in ENTRIES}


def entry(engine_id: str) -> dict:
    return _BY_ID[engine_id]


def default_port(engine_id: str) -> int:
    return int(entry(engine_id)["defaultPort"])


def system_schemas(engine_id: str) -> tuple:
    """The schemas of the engine's own that the catalogue never lists."""
    return tuple(entry(engine_id)["systemSchemas"])


def ids_by_name() -> dict:
    """{name: engine id} of every id and alias."""
    out = {e["id"]: e["id"] for e in ENTRIES}
    out.update({alias: e["id"] for e in ENTRIES for alias in e["aliases"]})
    return out
