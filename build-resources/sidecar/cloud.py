"""Calls to the cloud console configured for the sidecar (CORVANE_VELLOC_URL)."""

import ipaddress
import json
import os
import urllib.error
import urllib.parse
import urllib.request

from .errors import SidecarError

TIME_LIMIT = 15


def base_url():
    base = (os.environ.get("CORVANE_VELLOC_URL") or "").rstrip("/")
    if not base:
        raise SidecarError("velloc.not_configured", {"reason": "CORVANE_VELLOC_URL is not set"})
    parts = urllib.parse.urlsplit(base)
    if parts.scheme == "https" or (parts.scheme == "http" and _loopback(parts.hostname)):
        return base
    # Tokens must not travel in the clear to another machine.
    raise SidecarError("velloc.insecure_url", {"url": base})


def _loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host or "").is_loopback
    except ValueError:
        return False


def request(method, path, body=None, jwt=None):
    """(status, parsed reply or None). Raises SidecarError when the console cannot be reached."""
    url = base_url() + path
    data = None if body is None else json.dumps(body, separators=(",", ":")).encode("utf-8")
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("accept", "application/json")
    if data is not None:
        req.add_header("content-type", "application/json")
    if jwt is not None:
        req.add_header("authorization", "Bearer " + jwt)
    try:
        with urllib.request.urlopen(req, timeout=TIME_LIMIT) as resp:
            status, raw = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    except (urllib.error.URLError, OSError, ValueError) as e:
        raise SidecarError("velloc.unreachable", {"reason": str(getattr(e, "reason", e))})
    try:
        reply = json.loads(raw) if raw else None
    except ValueError:
        reply = None
    return status, reply


def call(method, path, body=None, jwt=None):
    """The reply of a 2xx answer; any other status is the error "velloc.http_error"."""
    status, reply = request(method, path, body, jwt)
    if 200 <= status < 300:
        return reply
    raise SidecarError("velloc.http_error", {"status": status, "body": reply})


def quote(segment):
    return urllib.parse.quote(str(segment), safe="")
