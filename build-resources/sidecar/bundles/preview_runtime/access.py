"""Callers' tokens, the access rules that decide what they may do and the masks of what they see:
one set of decisions for every style. The servers call claims_of (or authorize, which checks the
token first) and show MASK for every column masked(e) names; ApiError 401 (a refused token) and 403
(no rule allows) map to each protocol's own code.

Tokens are HS256 JSON Web Tokens signed with CORVANE_PREVIEW_JWT_SECRET; without a secret every
token is refused and callers without one are anonymous.
"""

import base64
import binascii
import hashlib
import hmac
import json
import math
import re
import time

from .settings import CONFIG, JWT_SECRET, ApiError

MASK = "****"
# Clocks of the token's issuer and of this machine may differ by this much.
LEEWAY_S = 30
MAX_TOKEN_BYTES = 8192
REFUSED = "invalid or expired token"
_B64URL = re.compile(r"[A-Za-z0-9_-]*")


def masked(e):
    """The columns of the endpoint whose values no caller sees."""
    return e["masked"]


def _refused():
    return ApiError(401, "unauthorized", REFUSED)


def _b64url(text):
    if not _B64URL.fullmatch(text) or len(text) % 4 == 1:
        raise ValueError("not base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def reject_constant(name):
    """For json's parse_constant: NaN and the infinities are not JSON, wherever they come."""
    raise ValueError(f"{name} is not JSON")


def _json_object(part):
    value = json.loads(_b64url(part).decode("utf-8"), parse_constant=reject_constant)
    if not isinstance(value, dict):
        raise ValueError("not an object")
    return value


def _numeric_date(claims, name):
    """The claim as seconds since the epoch, None when absent; a claim of another type is refused."""
    if name not in claims:
        return None
    value = claims[name]
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{name} is not a NumericDate")
    return value


def claims_of(authorization, now=None):
    """The caller's verified token claims; {} for an anonymous caller. Every refusal reads the same."""
    if not authorization:
        return {}
    scheme, _, token = authorization.partition(" ")
    token = token.strip()
    secret = JWT_SECRET
    if scheme.lower() != "bearer" or not token or not secret or len(token) > MAX_TOKEN_BYTES:
        raise _refused()
    try:
        head, body, signature = token.split(".")
        header = _json_object(head)
        expected = hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
        if header.get("alg") != "HS256" or not hmac.compare_digest(expected, _b64url(signature)):
            raise ValueError("not signed with the secret")
        claims = _json_object(body)
        expires, not_before = _numeric_date(claims, "exp"), _numeric_date(claims, "nbf")
    except (ValueError, UnicodeError, binascii.Error, RecursionError):
        raise _refused() from None
    now = time.time() if now is None else now
    if (expires is not None and now >= expires + LEEWAY_S) or (not_before is not None and now + LEEWAY_S < not_before):
        raise _refused()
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


def has_rules():
    return isinstance(CONFIG.get("abac_policy"), dict)


def caller(authorization):
    """The caller's claims when the bundle has access rules, else {} (a token then decides nothing);
    ApiError 401 for a refused token."""
    return claims_of(authorization) if has_rules() else {}


def authorize(e, action, authorization, claims=None):
    """Deny by default once a policy exists: some allow rule must match the caller and the action.
    claims: the caller's from caller(), when already checked."""
    policy = CONFIG.get("abac_policy")
    if not isinstance(policy, dict):
        return
    if claims is None:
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
