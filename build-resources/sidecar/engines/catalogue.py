"""The catalogue of every engine the page offers: names, default ports and the driver each needs,
written once in config/engines.json, which the page's build reads too."""

import json
from pathlib import Path

FILE = Path(__file__).resolve().parents[3] / "config" / "engines.json"
ENTRIES = json.loads(FILE.read_text(encoding="utf-8"))


def default_port(engine_id):
    return int(next(e["defaultPort"] for e in ENTRIES if e["id"] == engine_id))
