"""The API styles a bundle can be generated in, one module each.

The styles, their labels and capabilities are listed once, in config/api_styles.json, which the
program's build and the page read too (how the starter checks a server's health and the deploy
targets a bundle runs on among them). A style module says everything a bundle of its style needs:
its documents and extra files (from the endpoints and the access policy, None without one), the
server template (None for a style without a server), where a caller sends its token, notes for the bundle's README, the names its server reads from
api_config.json beside the ones every style shares, the name it answers an endpoint by and which
endpoints it cannot serve. A new style is a row in the catalogue and a module in _MODULES.
"""

import json
from pathlib import Path
from typing import Callable, Optional, Protocol

from . import common, graphql, grpc, mcp, rest, soap

CATALOGUE_FILE = Path(__file__).resolve().parents[3] / "config" / "api_styles.json"
# One row per style, in the page's order: its id, label and capabilities.
CATALOGUE: list = json.loads(CATALOGUE_FILE.read_text(encoding="utf-8"))
# Each style's row by its id: what the writer and the starter read of it.
ROWS: dict[str, dict] = {row["id"]: row for row in CATALOGUE}
# What a generation, a pickup or a manifest that names no style gets.
DEFAULT: str = next(row["id"] for row in CATALOGUE if row["default"])


class Style(Protocol):
    # Constants of the module, read only.
    @property
    def ID(self) -> str:
        ...

    @property
    def SERVER(self) -> Optional[str]:
        """The server template's file in bundles/, None for a style without a server."""

    @property
    def TOKEN_ROAD(self) -> str:
        """Where a caller sends its token, in the README's words."""

    @property
    def README_NOTES(self) -> str:
        ...

    def files(self, api_name: str, endpoints: list, policy: Optional[dict], template: Callable[[str], str]) -> dict:
        ...

    def served(self, api_name: str, e: dict) -> dict:
        """The names of one endpoint its server reads beside the ones every style shares."""

    def served_api(self, api_name: str) -> dict:
        """The names of the whole API its server reads."""

    def endpoint_name(self, e: dict) -> str:
        """The name the server answers an endpoint by, as the generation lists it."""

    def check_endpoint(self, e: dict) -> None:
        """Raises the generation's error for an endpoint the server cannot serve."""


_MODULES: tuple[Style, ...] = (rest, graphql, soap, grpc, mcp)


def _in_catalogue_order() -> dict[str, Style]:
    by_id = {m.ID: m for m in _MODULES}
    missing = [row["id"] for row in CATALOGUE if row["id"] not in by_id]
    if missing:
        raise RuntimeError(f"{CATALOGUE_FILE}: no style module for {', '.join(missing)}")
    return {row["id"]: by_id[row["id"]] for row in CATALOGUE}


STYLES: dict[str, Style] = _in_catalogue_order()
LIB_VERSION = common.LIB_VERSION


def served(api_name: str, e: dict) -> dict:
    """What the servers read of one endpoint, so they need none of the documents' naming rules."""
    out = common.served(e)
    for style in STYLES.values():
        out.update(style.served(api_name, e))
    return out


def endpoint_name(style_id: str, e: dict) -> str:
    """The name a style's server answers an endpoint by, as the generation lists it."""
    return STYLES[style_id].endpoint_name(e)


def check_endpoint(style_id: Optional[str], e: dict) -> None:
    """Refuses an endpoint the style's server cannot serve; an unknown style is refused elsewhere."""
    style = STYLES.get(style_id or "")
    if style is not None:
        style.check_endpoint(e)


def served_api(api_name: str) -> dict:
    out: dict = {}
    for style in STYLES.values():
        out.update(style.served_api(api_name))
    return out
