import time
from typing import Any, Iterator, TypedDict

from ..registry import method


class Pong(TypedDict):
    pong: bool
    # The sidecar's clock, seconds since the epoch.
    time: float


class TestItem(TypedDict):
    index: int


@method("ping")
def ping(params, ctx) -> Pong:
    return {"pong": True, "time": time.time()}


@method("echo", raw=True)
def echo(params, ctx) -> Any:
    return params


@method("stream_test", stream=True)
def stream_test(params, ctx) -> Iterator[TestItem]:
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
