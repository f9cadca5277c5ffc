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
    count = int((params or {}).get("count", 5))
    for i in range(count):
        yield {"index": i}
