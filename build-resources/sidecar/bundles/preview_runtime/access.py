"""Callers' tokens and the access rules that decide what they may do."""

import base64
import binascii
import hashlib
import hmac
import json
import os
import time

from .settings import CONFIG, ApiError


def _b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def claims_of(authorization):
    """The caller's verified token claims; {} for an anonymous caller."""
    if not authorization:
        return {}
    scheme, _, token = authorization.partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        raise ApiError(401, "unauthorized", "use a bearer token")
    secret = os.environ.get("CORVANE_PREVIEW_JWT_SECRET", "")
    try:
        head, body, signature = token.strip().split(".")
        header = json.loads(_b64url(head))
        claims = json.loads(_b64url(body))
    except (ValueError, binascii.Error):
        raise ApiError(401, "unauthorized", "the token is not readable") from None
    expected = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    if not secret or header.get("alg") != "HS256" or not hmac.compare_digest(expected, _b64url(signature)):
        raise ApiError(401, "unauthorized", "the token is not signed for this server")
    if not isinstance(claims, dict):
        raise ApiError(401, "unauthorized", "the token holds no claims")
    if isinstance(claims.get("exp"), (int, float)) and claims["exp"] < time.time():
        raise ApiError(401, "unauthorized", "the token has expired")
    return claims


def _operand(attr, subject, action):
    if attr == "subject.role":
        return subject["role"]
    if attr == "action":
        return action
    if attr.startswith("subject.attrs."):
        return subject["attrs"].get(attr[len("subject.attrs.") :])
    return None


def _text(v):
    return "" if v is None else str(v)


def _holds(condition, subject, action):
    value = _operand(condition.get("attr", "").strip(), subject, action)
    wanted = condition.get("value")
    op = condition.get("op")
    if op in ("in", "not_in"):
        options = wanted if isinstance(wanted, list) else [p.strip() for p in _text(wanted).split(",") if p.strip()]
        inside = _text(value) in [_text(o) for o in options]
        return inside if op == "in" else not inside
    same = _text(value) == _text(wanted)
    if op == "==":
        return same
    if op == "!=":
        return not same
    return False  # an operator we do not know never grants access


def authorize(e, action, authorization):
    """Deny by default once a policy exists: some allow rule must match the caller and the action."""
    policy = CONFIG.get("abac_policy")
    if not isinstance(policy, dict):
        return
    claims = claims_of(authorization)
    attrs = {}
    for m in policy.get("attribute_schema") or []:
        if isinstance(m, dict) and str(m.get("name") or "").strip() and m.get("claim"):
            attrs[m["name"].strip()] = claims.get(m["claim"])
    subject = {"role": claims.get("role"), "attrs": attrs}
    for rule in policy.get("rules") or []:
        if not isinstance(rule, dict) or rule.get("effect", "allow") != "allow":
            continue
        if action not in (rule.get("action") or []):
            continue
        tables = (rule.get("resource") or {}).get("table") or []
        if tables and e.get("table") not in tables:
            continue
        conditions = [
            c for c in rule.get("conditions") or [] if isinstance(c, dict) and str(c.get("attr") or "").strip()
        ]
        if all(_holds(c, subject, action) for c in conditions):
            return
    raise ApiError(403, "forbidden", "no access rule allows this request")
