"""Run inside a generated bundle of table "things" (id int key, label text, doc json; rows 1 "a" and
2 "b"), argument: its folder, CORVANE_DB_ENGINE naming the engine. Holds the engine the registry
makes against db_types.Engine (every member there, each method's parameters and whether it is a
coroutine as declared), then takes each call of the protocol once against the database. Prints one
JSON line: {"missing": [...], "differ": [...], "road": {step: what it gave} or None}."""

import asyncio
import inspect
import json
import os
import sys

os.chdir(sys.argv[1])
sys.path.insert(0, sys.argv[1])
import preview_runtime as rt  # noqa: E402
from preview_runtime.db_types import Engine  # noqa: E402
from preview_runtime.values import encode, json_row, writable_values  # noqa: E402


def members(protocol):
    return sorted(
        n for n in set(dir(protocol)) | set(getattr(protocol, "__annotations__", {})) if not n.startswith("_")
    )


def parameters(signature):
    return [(p.name, p.default) for p in signature.parameters.values()]


def held_against_protocol(engine):
    missing, differ = [], []
    for name in members(Engine):
        if not hasattr(engine, name):
            missing.append(name)
            continue
        declared = getattr(Engine, name, None)
        if not callable(declared):
            continue
        ours = getattr(engine, name)
        wanted = parameters(inspect.signature(declared))[1:]  # without self
        if parameters(inspect.signature(ours)) != wanted:
            differ.append(f"{name}: parameters {list(inspect.signature(ours).parameters)}")
        if inspect.iscoroutinefunction(ours) != inspect.iscoroutinefunction(declared):
            differ.append(f"{name}: {'not ' if inspect.iscoroutinefunction(declared) else ''}a coroutine")
    return missing, differ


async def road(db, e):
    got = {"healthy": await db.healthy(), "columns": db.columns(e)}
    rows = await db.rows(e, limit=10)
    got["rows"] = [list(r[:2]) for r in rows]
    got["filtered"] = [r[0] for r in await db.rows(e, {"label": "b"})]
    got["sorted"] = [r[0] for r in await db.rows(e, None, "label", "desc")]
    got["row"] = list((await db.row(e, {"id": 2}) or ())[:2])
    got["no_key"] = await db.row(e, {})
    count, page = await db.rows_json(e, None, limit=1, offset=1)
    got["rows_json"] = [count, json.loads(page)]
    got["row_json"] = json.loads(await db.row_json(e, [("name", e["served"]["fields"][1])], {"id": 1}) or b"null")
    got["writes_json"] = db.writes_json(e)
    written = await db.insert(e, writable_values(e, {"id": 3, "label": "c", "doc": {"x": [1, 2.5]}}))
    got["insert"] = json_row(e, written)
    got["update"] = json_row(e, await db.update(e, {"id": 3}, writable_values(e, {"label": "d"})))
    got["delete"] = json_row(e, await db.delete(e, {"id": 3}))
    got["gone"] = await db.row(e, {"id": 3})
    got["array_items"] = db.array_items("x")
    return got


def main():
    db = rt.DB
    missing, differ = held_against_protocol(db)
    rt.db.check_database()  # the engine's start
    conn = db.connect()
    conn.close()
    e = next(e for e in rt.endpoints() if e["table"] == "things")
    # The road only for an engine that offers the whole protocol: else the members are the finding.
    taken = None if missing or differ else asyncio.run(road(db, e))
    print(encode({"missing": missing, "differ": differ, "road": taken}))


main()
