"""Run inside a generated gRPC bundle (arguments: its folder and the number of calls): the server's
own answering road (its dispatcher, real workers forked from the spare copy, the database) given
bursts of reads of the first endpoint whose deadlines pass after 1 to 10 ms, then one read with
time to spare. Prints one JSON line: what every call became, the normal read's answer, and what is
still held once every worker has answered what it was given: places per table, calls waiting for
a place or a worker, each worker's load, requests answered here, requests a worker has not
answered."""

import asyncio
import collections
import json
import os
import random
import runpy
import socket
import sys

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
server = runpy.run_path("server.py", run_name="places_check")
import grpc_handlers  # noqa: E402  (the bundle's, beside its server)

rt, processes = server["rt"], server["processes"]
CALLS, BURST = int(sys.argv[2]), 200
SETTLE_S = 60  # every answer comes in milliseconds; a place not given back by then never is


def held(answers):
    d = answers.dispatcher
    return {
        "places": dict(d.places.held),
        "queued": len([t for _, t in d.places.waiting if not t.done()]),
        "waiting": len([w for w in d.waiting if not w.done()]),
        "loads": [p.load for p in answers.pool.procs],
        "here": d.here,
        "unanswered": sum(len(p.link.answers) for p in answers.pool.procs),
    }


def clean(state):
    return not any(state["places"].values() or state["loads"]) and not any(
        state[k] for k in ("queued", "waiting", "here", "unanswered")
    )


async def check():
    path = rt.endpoints()[0]["path"]
    answers = server["Answers"](processes.Pool(spare))
    answers.start(asyncio.get_running_loop())
    outcomes = collections.Counter()

    async def call(timeout):
        try:
            await asyncio.wait_for(answers.run("list", path, 100, 0), timeout)
            outcomes["answered"] += 1
        except asyncio.TimeoutError:
            outcomes["late"] += 1

    for start in range(0, CALLS, BURST):
        await asyncio.gather(*(call(random.uniform(0.001, 0.01)) for _ in range(min(BURST, CALLS - start))))
    loop = asyncio.get_running_loop()
    deadline = loop.time() + SETTLE_S
    while not clean(state := held(answers)) and loop.time() < deadline:
        await asyncio.sleep(0.01)
    try:
        normal = len(await asyncio.wait_for(answers.run("list", path, 1, 0), SETTLE_S))
    except asyncio.TimeoutError:
        normal = None
    answers.stop()
    return {"outcomes": dict(outcomes), "normal": normal, "held": state, "workers": len(answers.pool.procs)}


rt.db.check_database()
grpc_handlers.tables(server["load_descriptors"]()[1], server["SERVED"]["proto_package"])
spare = processes.Spare(server["_worker"], kind=socket.SOCK_STREAM)
print(json.dumps(asyncio.run(check())))
