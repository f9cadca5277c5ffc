"""Reply shapes that methods of several families answer with."""

from typing import TypedDict


class OkReply(TypedDict):
    ok: bool
