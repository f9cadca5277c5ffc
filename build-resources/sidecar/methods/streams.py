"""A generic stream that takes the page's client frames: each frame comes back as an item until
the page ends its side (client_end) or cancels."""

from ..registry import method

WAIT_S = 0.5


@method("streams.echo", stream=True, raw=True)
def echo(params, ctx):
    yield {"opened": params}
    while not ctx.cancelled.is_set():
        frame = ctx.next_client_frame(WAIT_S)
        if frame is None:
            continue
        kind, payload = frame
        if kind != "client_frame":
            return
        yield {"echo": payload}
