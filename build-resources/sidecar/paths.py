import os
from pathlib import Path

APP_ID = "com.corvane.pelmora"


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
