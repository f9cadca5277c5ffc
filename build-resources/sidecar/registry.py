"""Method registry. Area modules under sidecar/methods/ register their handlers here.

A plain method is fn(params, ctx) -> result (raise SidecarError for a failure).
A stream method (stream=True) is a generator fn(params, ctx) yielding items; the stream ends when
it returns. ctx.client_frames() yields the page's client frames for that stream.
`params` is a Params (params.py); a raw method (raw=True) gets the payload exactly as sent.
"""

from typing import Callable, NamedTuple


class Method(NamedTuple):
    fn: Callable
    stream: bool
    raw: bool


METHODS = {}


def method(name, stream=False, raw=False):
    def register(fn):
        METHODS[name] = Method(fn, stream, raw)
        return fn

    return register
