import time

from ..registry import method


@method("ping")
def ping(params, ctx):
    return {"pong": True, "time": time.time()}


@method("echo", raw=True)
def echo(params, ctx):
    return params


@method("stream_test", stream=True)
def stream_test(params, ctx):
    """`count` items {"index": i}; with `rate` (items per second) each item waits for its time on
    the stream's own clock, so a late start or a stall comes out as a burst that catches up."""
    count = int((params or {}).get("count", 5))
    rate = float((params or {}).get("rate") or 0)
    start = time.monotonic()
    for i in range(count):
        if rate > 0:
            ahead = i / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        yield {"index": i}
