"""Picking up a bundle that was generated in the cloud console.

A pickup link comes from outside (a web page can open one), so what it names is checked before
anything is fetched: https only, except plain http to the host of a configured console that is
itself on loopback; never a loopback, private or link-local address of another host, redirects
included; the connection goes to the address that was checked. The archive is unpacked into a
folder of its own and moved into place only when complete. Nothing of the bundle is run here."""

import http.client
import io
import ipaddress
import json
import os
import re
import secrets
import shutil
import socket
import ssl
import urllib.parse
import zipfile
from typing import TypedDict

from .. import cloud, styles
from ..errors import SidecarError
from ..paths import sidecar_data_dir
from . import history

MAX_PICKUP_BYTES = 64 * 1024 * 1024
MAX_REDIRECTS = 5
TIME_LIMIT = 60
_SAFE_ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$")


def _failed(reason, **details):
    return SidecarError("gen.pickup_failed", dict(details, reason=reason))


def _console():
    """(scheme, host) of the configured console, or None."""
    try:
        parts = urllib.parse.urlsplit(cloud.base_url())
    except SidecarError:
        return None
    return parts.scheme, (parts.hostname or "").lower()


def _public(address):
    ip = ipaddress.ip_address(address.split("%")[0])
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    return ip.is_global and not ip.is_multicast


def _target(url):
    """(scheme, host, port, address to connect to or None for the console's own host)."""
    parts = urllib.parse.urlsplit(url) if isinstance(url, str) else None
    scheme = parts.scheme.lower() if parts else ""
    if parts is None or scheme not in ("http", "https"):
        raise _failed("the download URL must be http or https")
    host = (parts.hostname or "").lower()
    try:
        port = parts.port or (443 if scheme == "https" else 80)
    except ValueError:
        raise _failed("the download URL has an invalid port") from None
    if not host:
        raise _failed("the download URL names no host")
    console = _console()
    if console and host == console[1]:
        # The console's own host is as trusted as the console; plain http only where the console
        # itself is reached that way, which it is only on loopback.
        if scheme == "http" and console[0] != "http":
            raise _failed("the download URL must be https")
        return scheme, host, port, None
    if scheme != "https":
        raise _failed("the download URL must be https")
    try:
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except (OSError, UnicodeError) as e:
        raise _failed("download failed", message=str(e)) from None
    addresses = [info[4][0] for info in infos]
    if not addresses or not all(_public(a) for a in addresses):
        raise _failed("the download URL names a loopback or private host", host=host)
    return scheme, host, port, addresses[0]


def _get(url):
    """(status, headers, body) of one GET, connected to the checked address."""
    scheme, host, port, address = _target(url)
    parts = urllib.parse.urlsplit(url)
    path = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    conn: http.client.HTTPConnection
    if scheme == "https":
        conn = http.client.HTTPSConnection(host, port, timeout=TIME_LIMIT, context=ssl.create_default_context())
    else:
        conn = http.client.HTTPConnection(host, port, timeout=TIME_LIMIT)
    if address is not None:
        # Name checks and certificate stay with the host; the socket goes where the check looked.
        def connect(_addr, timeout, source):
            return socket.create_connection((address, port), timeout, source)

        conn._create_connection = connect  # type: ignore[attr-defined]
    try:
        conn.request("GET", path, headers={"Accept": "application/zip, */*"})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read(MAX_PICKUP_BYTES + 1)
    finally:
        conn.close()


def _download(url):
    for _ in range(MAX_REDIRECTS + 1):
        try:
            status, headers, body = _get(url)
        except (OSError, http.client.HTTPException) as e:
            raise _failed("download failed", message=str(e)) from None
        if status in (301, 302, 303, 307, 308) and headers.get("Location"):
            url = urllib.parse.urljoin(url, headers["Location"])
            continue
        if status != 200:
            raise _failed("download failed", message=f"HTTP {status}")
        return body
    raise _failed("download failed", message="too many redirects")


def _extract(data, folder):
    """Unpacks a zip archive into `folder`, refusing members that would land outside it."""
    root = folder.resolve()
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        total = 0
        for info in z.infolist():
            target = (root / info.filename).resolve()
            if target != root and root not in target.parents:
                raise SidecarError(
                    "gen.pickup_failed", {"reason": "archive member outside the bundle", "member": info.filename}
                )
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


def _unpack(data, folder):
    """Unpacks beside `folder` and swaps the result in, so a failure leaves no half of it and
    keeps an earlier pickup of the same id."""
    partial = folder.parent / f".{folder.name}.{secrets.token_hex(4)}.partial"
    partial.mkdir(parents=True)
    try:
        try:
            _extract(data, partial)
        except zipfile.BadZipFile:
            raise _failed("the download is not a zip archive") from None
        except (OSError, zipfile.LargeZipFile, RuntimeError, ValueError) as e:
            raise _failed("the archive cannot be unpacked", message=str(e)) from None
        if folder.exists():
            shutil.rmtree(folder)
        os.replace(partial, folder)
    finally:
        if partial.exists():
            shutil.rmtree(partial, ignore_errors=True)


class PickedUpReply(TypedDict):
    generation_id: str
    api_type: str
    # The bundle's first table, else its name.
    table_name: str | None
    artifact_path: str
    pickup_dir: str
    # The database the bundle was made for, as its manifest says; always null here.
    db_hint: dict[str, str] | None


def pick_up(url, gen_id, api_type) -> PickedUpReply:
    """Downloads and unpacks the bundle at `url` as generation `gen_id` and records it in the history."""
    if not isinstance(gen_id, str) or not _SAFE_ID.match(gen_id):
        raise SidecarError("gen.pickup_failed", {"reason": "invalid generation id", "generation_id": gen_id})
    data = _download(url)
    if len(data) > MAX_PICKUP_BYTES:
        raise SidecarError("gen.pickup_failed", {"reason": "archive too large"})
    folder = sidecar_data_dir() / "pickups" / gen_id
    _unpack(data, folder)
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
    manifest = manifest if isinstance(manifest, dict) else {}
    tables = manifest.get("tables") if isinstance(manifest.get("tables"), list) else []
    table_name = tables[0] if tables and isinstance(tables[0], str) else manifest.get("bundle_name")
    api_type = api_type if isinstance(api_type, str) and api_type else manifest.get("api_type") or styles.DEFAULT
    now = history.now_iso()
    history.record(
        {
            "generation_id": gen_id,
            "cloud_generation_id": gen_id,
            "generator_type": api_type,
            "status": "success",
            "created_at": now,
            "picked_up_at": now,
            "source": "cloud-pickup",
            "local_path": str(folder),
            "bundle_name": manifest.get("bundle_name"),
            "display_name": manifest.get("bundle_name") or table_name,
            "table_selections": json.dumps(tables),
            "artifact_path": str(archive),
        }
    )
    return {
        "generation_id": gen_id,
        "api_type": api_type,
        "table_name": table_name,
        "artifact_path": str(archive),
        "pickup_dir": str(folder),
        "db_hint": None,
    }
