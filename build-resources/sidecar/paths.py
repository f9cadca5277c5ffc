import json
import os
from pathlib import Path

# The program's identifier, from the one file that the program's and the page's builds read too.
IDENTITY_FILE = Path(__file__).resolve().parents[2] / "config" / "identity.json"
APP_ID = json.loads(IDENTITY_FILE.read_text(encoding="utf-8"))["identifier"]


def user_data_dir():
    """The per-user data folder under the application identifier (XDG data directory)."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return Path(base) / APP_ID


def sidecar_data_dir():
    """Where the sidecar keeps its database and bundles; CORVANE_SIDECAR_DATA_DIR overrides it."""
    override = os.environ.get("CORVANE_SIDECAR_DATA_DIR")
    path = Path(override) if override else user_data_dir() / "sidecar"
    path.mkdir(parents=True, exist_ok=True)
    return path
