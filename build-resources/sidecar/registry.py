"""Method registry. Area modules under sidecar/methods/ register their handlers here.

A plain method is fn(params, ctx) -> result (raise SidecarError for a failure).
A stream method (stream=True) is a generator fn(params, ctx) yielding items; the stream ends when
it returns. ctx.client_frames() yields the page's client frames for that stream.
"""

METHODS = {}


def method(name, stream=False):
    def register(fn):
        METHODS[name] = (fn, stream)
        return fn

    return register
