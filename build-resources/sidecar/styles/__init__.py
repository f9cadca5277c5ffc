"""The API styles a bundle can be generated in, one module each.

A style module says everything a bundle of its style needs: its documents and extra files (from
the endpoints and the access policy, None without one), the server template (None for a style
without a server), how the starter checks its health, where a caller sends its token, notes for
the bundle's README, and the names its server reads from api_config.json beside the ones every
style shares. A new style is a module added to STYLES.
"""

from typing import Callable, Optional, Protocol

from . import common, graphql, grpc, mcp, rest, soap


class Style(Protocol):
    ID: str
    SERVER: Optional[str]
    HEALTH: Optional[str]
    TOKEN_ROAD: str
    README_NOTES: str

    def files(self, api_name: str, endpoints: list, policy: Optional[dict], template: Callable[[str], str]) -> dict:
        ...


# A style whose server reads names of its own adds served(api_name, endpoint) and
# served_api(api_name), each answering a dict of them; one whose server calls an endpoint by
# another name than its path adds endpoint_name(endpoint); one whose server cannot serve some
# endpoints adds check_endpoint(endpoint), raising the generation's error.
def _none(*_):
    return {}


# In the order the sidecar names them to a caller that asked for another.
STYLES: dict = {m.ID: m for m in (rest, soap, graphql, grpc, mcp)}
LIB_VERSION = common.LIB_VERSION


def served(api_name, e):
    """What the servers read of one endpoint, so they need none of the documents' naming rules."""
    out = common.served(e)
    for style in STYLES.values():
        out.update(getattr(style, "served", _none)(api_name, e))
    return out


def endpoint_name(style_id, e):
    """The name a style's server answers an endpoint by, as the generation lists it."""
    return getattr(STYLES[style_id], "endpoint_name", lambda e: e["path"])(e)


def served_api(api_name):
    out = {}
    for style in STYLES.values():
        out.update(getattr(style, "served_api", _none)(api_name))
    return out
