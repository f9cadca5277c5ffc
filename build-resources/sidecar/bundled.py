"""What the sidecar reads of bundles/ (preview_common, which every bundle carries too). The type
checker knows that module by the name the bundles import it by, so it is given that name here."""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from preview_common import LineSplitter, TooLong, at_socket
else:
    from .bundles.preview_common import LineSplitter, TooLong, at_socket

__all__ = ["LineSplitter", "TooLong", "at_socket"]
