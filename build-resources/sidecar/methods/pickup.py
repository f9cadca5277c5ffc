"""Picking up a bundle that was generated in the cloud console."""

import io
import json
import re
import shutil
import urllib.parse
import urllib.request
import zipfile

from ..errors import SidecarError
from ..paths import sidecar_data_dir
from ..registry import method
from . import history

MAX_PICKUP_BYTES = 64 * 1024 * 1024
_SAFE_ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$")


def _extract(data, folder):
    """Unpacks a zip archive into `folder`, refusing members that would land outside it."""
    root = folder.resolve()
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        total = 0
        for info in z.infolist():
            target = (root / info.filename).resolve()
            if target != root and root not in target.parents:
                raise SidecarError("gen.pickup_failed", {"reason": "archive member outside the bundle",
                                                         "member": info.filename})
            total += info.file_size
            if total > MAX_PICKUP_BYTES:
                raise SidecarError("gen.pickup_failed", {"reason": "archive too large"})
        for info in z.infolist():
            if info.is_dir():
                continue
            target = (root / info.filename).resolve()
            target.parent.mkdir(parents=True, exist_ok=True)
            with z.open(info) as src, open(target, "wb") as dst:
                shutil.copyfileobj(src, dst)


@method("gen.pickup")
def pickup(params, ctx):
    params = params if isinstance(params, dict) else {}
    url, gen_id, api_type = params.get("download_url"), params.get("generation_id"), params.get("type")
    if not isinstance(gen_id, str) or not _SAFE_ID.match(gen_id):
        raise SidecarError("gen.pickup_failed", {"reason": "invalid generation id", "generation_id": gen_id})
    scheme = urllib.parse.urlsplit(url).scheme if isinstance(url, str) else ""
    if scheme not in ("http", "https"):
        raise SidecarError("gen.pickup_failed", {"reason": "the download URL must be http or https"})
    try:
        with urllib.request.urlopen(url, timeout=60) as resp:
            data = resp.read(MAX_PICKUP_BYTES + 1)
    except OSError as e:
        raise SidecarError("gen.pickup_failed", {"reason": "download failed", "message": str(e)}) from None
    if len(data) > MAX_PICKUP_BYTES:
        raise SidecarError("gen.pickup_failed", {"reason": "archive too large"})
    folder = sidecar_data_dir() / "pickups" / gen_id
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    try:
        _extract(data, folder)
    except zipfile.BadZipFile:
        raise SidecarError("gen.pickup_failed", {"reason": "the download is not a zip archive"}) from None
    archive = folder.parent / f"{gen_id}.zip"
    archive.write_bytes(data)
    manifest = {}
    for name in ("manifest.json", "pickup_manifest.json"):
        if (folder / name).is_file():
            try:
                manifest = json.loads((folder / name).read_text(encoding="utf-8"))
            except ValueError:
                manifest = {}
            break
    tables = manifest.get("tables") if isinstance(manifest.get("tables"), list) else []
    table_name = tables[0] if tables and isinstance(tables[0], str) else manifest.get("bundle_name")
    api_type = api_type if isinstance(api_type, str) and api_type else manifest.get("api_type") or "rest"
    now = history.now_iso()
    history.record({
        "generation_id": gen_id, "cloud_generation_id": gen_id, "generator_type": api_type, "status": "success",
        "created_at": now, "picked_up_at": now, "source": "cloud-pickup", "local_path": str(folder),
        "bundle_name": manifest.get("bundle_name"), "display_name": manifest.get("bundle_name") or table_name,
        "table_selections": json.dumps(tables), "artifact_path": str(archive),
    })
    return {"generation_id": gen_id, "api_type": api_type, "table_name": table_name,
            "artifact_path": str(archive), "pickup_dir": str(folder), "db_hint": None}
