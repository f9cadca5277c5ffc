"""Finding generated bundles and the interpreter that runs their preview programs."""

import hashlib
import json
import shutil
import subprocess
import sys
from pathlib import Path

from ..paths import sidecar_data_dir


def bundles_dir():
    path = sidecar_data_dir() / "bundles"
    path.mkdir(parents=True, exist_ok=True)
    return path


def read_manifest(folder):
    try:
        data = json.loads((Path(folder) / "manifest.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return data if isinstance(data, dict) else None


def pickups_dir():
    return sidecar_data_dir() / "pickups"


def _folders():
    """Bundles generated here, then those picked up from the cloud console."""
    for root in (bundles_dir(), pickups_dir()):
        if root.is_dir():
            yield from root.iterdir()


def bundle_by_id(generation_id):
    if not isinstance(generation_id, str) or not generation_id or "/" in generation_id or generation_id.startswith("."):
        return None
    for root in (bundles_dir(), pickups_dir()):
        folder = root / generation_id
        manifest = read_manifest(folder)
        if manifest:
            return folder, manifest
    return None


def latest_bundle(table_name=None, api_type=None):
    """The newest bundle of that table (or bundle name) and API type."""
    best = None
    for folder in _folders():
        manifest = read_manifest(folder) if folder.is_dir() else None
        if not manifest:
            continue
        if api_type and manifest.get("api_type") != api_type:
            continue
        names = list(manifest.get("tables") or []) + [manifest.get("bundle_name"), manifest.get("api_name")]
        if table_name and table_name not in names:
            continue
        mtime = (folder / "manifest.json").stat().st_mtime
        if best is None or mtime > best[0]:
            best = (mtime, folder, manifest)
    return (best[1], best[2]) if best else None


def files_hash(folder):
    """A digest of the bundle's files as they are now (to notice edits after a start)."""
    h = hashlib.sha256()
    for path in sorted(Path(folder).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts:
            h.update(path.relative_to(folder).as_posix().encode() + b"\0" + path.read_bytes() + b"\0")
    return h.hexdigest()


_python = None


def preview_python():
    """An interpreter that can import psycopg2: ours when it can, else the system's."""
    global _python
    if _python is None:
        candidates = [sys.executable, shutil.which("python3") or "", "/usr/bin/python3"]
        _python = sys.executable
        for candidate in candidates:
            if candidate and subprocess.run([candidate, "-c", "import psycopg2"], capture_output=True).returncode == 0:
                _python = candidate
                break
    return _python
