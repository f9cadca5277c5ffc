"""A generic stream that takes the page's client frames: each frame comes back as an item until
the page ends its side (client_end) or cancels."""

from typing import Any, Iterator, NotRequired, TypedDict

from ..registry import method

WAIT_S = 0.5


class EchoItem(TypedDict):
    # The stream's parameters, first; then each client frame's payload.
    opened: NotRequired[Any]
    echo: NotRequired[Any]


@method("streams.echo", stream=True, raw=True)
def echo(params, ctx) -> Iterator[EchoItem]:
    yield {"opened": params}
    while not ctx.cancelled.is_set():
        frame = ctx.next_client_frame(WAIT_S)
        if frame is None:
            continue
        kind, payload = frame
        if kind != "client_frame":
            return
        yield {"echo": payload}
