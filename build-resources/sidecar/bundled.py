"""What the sidecar reads of bundles/: preview_common, which every bundle carries too. The type
checker knows that module by the name the bundles import it by, so it is given that name here."""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import preview_common
else:
    from .bundles import preview_common

__all__ = ["preview_common"]
