"""Method registry. Area modules under sidecar/methods/ register their handlers here.

A plain method is fn(params, ctx) -> result (raise SidecarError for a failure).
A stream method (stream=True) is a generator fn(params, ctx) yielding items; the stream ends when
it returns. ctx.client_frames() yields the page's client frames for that stream.
`params` is a Params (params.py); a raw method (raw=True) gets the payload exactly as sent.
A method that reads files the user picked (pool="files") runs on a small pool of its own, so that
however many of them wait, the other methods are still answered.
"""

from typing import Callable, NamedTuple


class Method(NamedTuple):
    fn: Callable
    stream: bool
    raw: bool
    pool: str


METHODS = {}


def method(name, stream=False, raw=False, pool="blocking"):
    def register(fn):
        METHODS[name] = Method(fn, stream, raw, pool)
        return fn

    return register
