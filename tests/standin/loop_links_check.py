"""Run inside a generated bundle (argument: its folder): reads of its first endpoint from three tasks
at once on asyncio's own event loop (the loop grpc.aio runs on), then again after the database ended
the connections while they sat idle. Prints one JSON line: the connections opened in each round, and
whether every read of the second round answered."""

import asyncio
import json
import os
import sys

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
import preview_runtime as rt  # noqa: E402
from preview_runtime import postgres  # noqa: E402

opened = 0
_open = postgres._Link.open.__func__


async def _counted(cls, pool):
    global opened
    opened += 1
    return await _open(cls, pool)


postgres._Link.open = classmethod(_counted)
rt.DB.start()
e = rt.endpoints()[0]


async def reads(times):
    async def reader():
        for _ in range(times):
            await rt.DB.rows(e, limit=5)

    await asyncio.gather(*(reader() for _ in range(3)))


def end_idle_backends(pids):
    conn = rt.DB.connect()
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(pid) FROM unnest(%s::int[]) AS pid", [pids])
        # Until each backend has gone, so the loop has its end to read.
        cur.execute(
            "SELECT count(*) FROM pg_stat_activity WHERE pid = ANY(%s::int[])",
            [pids],
        )
        while cur.fetchone()[0]:
            cur.execute("SELECT pg_sleep(0.01)")
            cur.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = ANY(%s::int[])", [pids])
    conn.close()


async def main():
    await reads(50)
    first = opened
    pool = rt.DB._pool_here()
    pids = [link.conn.get_backend_pid() for link in pool.idle]
    await asyncio.get_running_loop().run_in_executor(None, end_idle_backends, pids)
    # The loop reads each connection's end while it sits idle, and the pool lets it go.
    while pool.idle:
        await asyncio.sleep(0.01)
    answered = True
    try:
        await reads(5)
    except rt.ApiError:
        answered = False
    return {"first": first, "pids": len(pids), "again": opened - first, "answered": answered}


print(json.dumps(asyncio.run(main())))
