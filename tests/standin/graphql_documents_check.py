"""Run inside a generated GraphQL bundle (argument: its folder), the requests on standard input (a
JSON list of {"query", "variables"}): each answered by the server's own answer(), in one process,
in order. Prints one JSON line: for each request its status, its answer and how many times the
server parsed and validated a query text for it."""

import asyncio
import json
import os
import runpy
import sys

import graphql

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
counts = {"parsed": 0, "validated": 0}


def counted(name, call):
    def run(*args, **kwargs):
        counts[name] += 1
        return call(*args, **kwargs)

    return run


# The server takes them from the package when it is loaded.
graphql.parse = counted("parsed", graphql.parse)
graphql.validate = counted("validated", graphql.validate)
server = runpy.run_path("server.py", run_name="graphql_documents_check")


async def main(requests):
    out = []
    for r in requests:
        counts.update(parsed=0, validated=0)
        status, body = await server["answer"](r["query"], r.get("variables"), None, None)
        out.append({"status": status, "answer": json.loads(body), **counts})
    return out


print(json.dumps(asyncio.run(main(json.load(sys.stdin)))))
