"""Picking up a bundle generated in the cloud console (domain/pickup.py)."""

from ..domain import pickup as bundles
from ..domain.pickup import PickedUpReply
from ..registry import method


@method("gen.pickup")
def pickup(params, ctx) -> PickedUpReply:
    return bundles.pick_up(params.get("download_url"), params.get("generation_id"), params.get("type"))
