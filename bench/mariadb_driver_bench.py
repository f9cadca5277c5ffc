#!/usr/bin/env python3
"""The roads a MariaDB preview server could read by, measured as a server would use them: each of
--processes processes runs an event loop (uvloop, as the servers do) with --tasks concurrent
readers over --connections kept connections in autocommit, every row turned into the preview's
form (dates as ISO text, decimals as their digits). Against the plain reader of
rest_preview_bench.py: 16 processes, each blocking on its own kept mysqlclient connection.

Roads:
  pymysql-threads      PyMySQL on a pool of threads, one connection each (the runtime's road)
  mysqlclient-threads  mysqlclient (C decoding) on the same pool
  mysqlclient-loop     mysqlclient without a thread: send_query, the socket watched by the event
                       loop, read_query_result and store_result once the answer arrives
  mysqlclient-loop-text  the same, dates and decimals left as the server's text by the driver's
                       converters (the C road turns them into str directly)
  aiomysql             aiomysql's pool (PyMySQL's protocol code on asyncio's streams)

Cases: 100-row pages of employees (the first 2,000 rows, by key) and lookups of salaries by their
composite key (2,000 keys), the tables and rows of rest_preview_bench.py's MariaDB database. A round
runs the plain reader, a road, the plain reader, the next road, ..., the plain reader; a road's
ratio is its rate against the mean of the plain phases around it, the median over the rounds. CPU
from /proc: the road's processes (threads included) and mariadbd, per row.

  source scripts/mysql.sh; mysql_start
  /usr/bin/python3 bench/mariadb_driver_bench.py [--cases pages,lookup] [--roads a,b] [--rounds 3]
      [--seconds 2] [--processes 8] [--tasks 2] [--connections 3]
  mysql_stop"""

import argparse
import asyncio
import collections
import concurrent.futures
import datetime
import decimal
import os
import statistics
import sys
import threading
import time
import traceback

import rest_preview_bench as bench
from rest_preview_bench import proc_counts, sc

PLAIN = "plain"
ROADS = ("pymysql-threads", "mysqlclient-threads", "mysqlclient-loop", "mysqlclient-loop-text", "aiomysql")
CASES = {"pages": "employees", "lookup": "salaries"}


def _value(v):
    """A value in the preview's form."""
    cls = v.__class__
    if cls is decimal.Decimal:
        return format(v, "f")
    if cls is datetime.date or cls is datetime.datetime:
        return v.isoformat()
    return v


def _form(rows):
    return [tuple(None if v is None else _value(v) for v in row) for row in rows]


# ---- the roads: open() once, then read(statement, args) -> rows in the preview's form ------------


class _Threads:
    driver = ""

    def __init__(self, settings, connections):
        self.settings, self.connections = settings, connections
        self.pool = concurrent.futures.ThreadPoolExecutor(connections)
        self.local = threading.local()

    def _connect(self, barrier):
        self.local.conn = bench.connect_mariadb(self.driver, self.settings)
        barrier.wait()  # each thread of the pool takes one

    async def open(self):
        barrier = threading.Barrier(self.connections)
        loop = asyncio.get_running_loop()
        await asyncio.gather(
            *(loop.run_in_executor(self.pool, self._connect, barrier) for _ in range(self.connections))
        )

    def _read(self, statement, args):
        cur = self.local.conn.cursor()
        try:
            cur.execute(statement, args)
            return _form(cur.fetchall())
        finally:
            cur.close()

    async def read(self, statement, args):
        return await asyncio.get_running_loop().run_in_executor(self.pool, self._read, statement, args)


class _PyMySqlThreads(_Threads):
    driver = "pymysql"


class _MysqlclientThreads(_Threads):
    driver = "MySQLdb"


class _Free:
    """Kept connections handed to one task at a time, in order of asking."""

    def __init__(self, connections):
        self.free, self.waiting = list(connections), collections.deque()

    async def take(self):
        if self.free:
            return self.free.pop()
        turn = asyncio.get_running_loop().create_future()
        self.waiting.append(turn)
        return await turn

    def give(self, conn):
        if self.waiting:
            self.waiting.popleft().set_result(conn)
        else:
            self.free.append(conn)


class _MysqlclientLoop:
    text = False

    def __init__(self, settings, connections):
        self.settings, self.connections = settings, connections

    async def open(self):
        extra = {}
        if self.text:
            import MySQLdb.converters
            from MySQLdb.constants import FIELD_TYPE

            conv = dict(MySQLdb.converters.conversions)
            for t in (FIELD_TYPE.DATE, FIELD_TYPE.NEWDECIMAL, FIELD_TYPE.DECIMAL):
                conv[t] = str
            extra["conv"] = conv
        self.conns = _Free([bench.connect_mariadb("MySQLdb", self.settings, **extra) for _ in range(self.connections)])

    async def read(self, statement, args):
        conn = await self.conns.take()
        try:
            conn.send_query(statement.encode() % tuple(conn.literal(a) for a in args))
            loop = asyncio.get_running_loop()
            arrived = loop.create_future()
            fd = conn.fileno()
            loop.add_reader(fd, lambda: arrived.done() or arrived.set_result(None))
            try:
                await arrived
            finally:
                loop.remove_reader(fd)
            conn.read_query_result()
            rows = conn.store_result().fetch_row(0)
            return list(rows) if self.text else _form(rows)
        finally:
            self.conns.give(conn)


class _MysqlclientLoopText(_MysqlclientLoop):
    text = True


class _AioMysql:
    def __init__(self, settings, connections):
        self.settings, self.connections = settings, connections

    async def open(self):
        import aiomysql

        keywords = bench.mariadb_keywords(self.settings)
        self.pool = await aiomysql.create_pool(minsize=self.connections, maxsize=self.connections, **keywords)

    async def read(self, statement, args):
        async with self.pool.acquire() as conn:
            async with conn.cursor() as cur:
                await cur.execute(statement, args)
                return _form(await cur.fetchall())


class _Plain:
    """The baseline: one blocking read at a time on one kept connection, nothing turned."""

    def __init__(self, settings, connections):
        self.settings = settings

    async def open(self):
        self.conn = bench.connect_mariadb("MySQLdb", self.settings)

    async def read(self, statement, args):
        cur = self.conn.cursor()
        cur.execute(statement, args)
        rows = cur.fetchall()
        cur.close()
        return rows


ROAD = {
    "pymysql-threads": _PyMySqlThreads,
    "mysqlclient-threads": _MysqlclientThreads,
    "mysqlclient-loop": _MysqlclientLoop,
    "mysqlclient-loop-text": _MysqlclientLoopText,
    "aiomysql": _AioMysql,
    PLAIN: _Plain,
}


async def _tasks(road, tasks, index, deadline, statement, items, lookup):
    latencies, counts = [], []

    async def reader(n):
        rows = 0
        while time.monotonic() < deadline:
            item = items[n % len(items)]
            start = time.monotonic()
            found = await road.read(statement, item if lookup else (bench.PAGE, item))
            latencies.append(time.monotonic() - start)
            if lookup and len(found) != 1:
                raise RuntimeError(f"no row of key {item}")
            rows += len(found)
            n += 1
        counts.append(rows)

    # Readers start at different items.
    await asyncio.gather(*(reader((index * tasks + t) * 37) for t in range(tasks)))
    return latencies, sum(counts), time.monotonic()


def _worker(pipe, index, roads, settings, connections, tasks):
    """One process: opens its roads, then answers ("run", road, deadline, case) until None."""
    import uvloop

    loop = uvloop.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        opened = {}
        for name in roads:
            opened[name] = ROAD[name](settings, connections)
            loop.run_until_complete(opened[name].open())
        statements = bench.statements_of(bench.MARIADB_TABLES, settings["database"])
        pipe.send(("ok", None))
        for name, deadline, case in iter(pipe.recv, None):
            table = CASES[case]
            work = bench.work_of(case, table, bench.MARIADB_TABLES)
            statement = statements[table][1 if case == "lookup" else 0]
            lookup = case == "lookup"
            answer = loop.run_until_complete(
                _tasks(opened[name], tasks, index, deadline, statement, work["items"], lookup)
            )
            pipe.send(("ok", answer))
    except Exception:
        pipe.send(("error", traceback.format_exc()))


class Pool(bench.Clients):
    """Processes of one layout, each opening its roads before it answers."""

    def __init__(self, processes, roads, settings, connections, tasks):
        super().__init__(processes, _worker, (roads, settings, connections, tasks))
        self._answers()

    def _answers(self):
        answers = []
        for pipe in self.pipes:
            status, value = pipe.recv()
            if status != "ok":
                raise RuntimeError(f"a reader failed:\n{value}")
            answers.append(value)
        return answers

    def run(self, road, deadline, case):
        for pipe in self.pipes:
            pipe.send((road, deadline, case))
        return self._answers()

    def cpu(self):
        return proc_counts.cpu_seconds(self.pids())


def phase(pool, road, case, seconds, database):
    cpu, db = pool.cpu(), database.seconds()
    start = time.monotonic()
    answers = pool.run(road, start + seconds, case)
    elapsed = max(ended for _, _, ended in answers) - start
    rows = sum(n for _, n, _ in answers)
    return {
        "rate": rows / elapsed,
        "rows": rows,
        "cpu": pool.cpu() - cpu,
        "database": database.seconds() - db,
        "latencies": [x for latencies, _, _ in answers for x in latencies],
    }


def report(case, order, results, loads):
    unit = "lookups" if case == "lookup" else "rows"
    print()
    print(f"== {case} of {CASES[case]}: machine load {loads[0]} before, {loads[1]} after")
    print(
        f"{'road':22} {unit + '/s':>10} {'ratio':>6} {'rounds':>20} {'p50 ms':>6} {'p95 ms':>6}"
        f" {'client us':>9} {'db us':>6} {unit + '/CPU-s':>15}"
    )
    ratios = bench.ratios_against(order, results, PLAIN)
    for road in dict.fromkeys(order):
        at = [i for i, side in enumerate(order) if side == road]
        phases = [results[i] for i in at]
        mine = [1.0] if road == PLAIN else [ratios[i] for i in at]
        rows = sum(p["rows"] for p in phases)
        cpu, db = sum(p["cpu"] for p in phases), sum(p["database"] for p in phases)
        p50, p95 = bench.percentiles(phases)
        print(
            f"{road:22} {statistics.median(p['rate'] for p in phases):>10,.0f} {statistics.median(mine):>6.3f}"
            f" {' '.join(f'{r:.3f}' for r in mine) if road != PLAIN else '':>20} {p50:>6.1f} {p95:>6.1f}"
            f" {cpu / rows * 1e6:>9.1f} {db / rows * 1e6:>6.1f} {rows / (cpu + db):>15,.0f}"
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", default="pages,lookup", help="pages, lookup or both")
    parser.add_argument("--roads", default=",".join(ROADS), help="a comma-separated subset of " + ",".join(ROADS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--processes", type=int, default=8, help="processes of each road")
    parser.add_argument("--tasks", type=int, default=2, help="concurrent readers in each process")
    parser.add_argument("--connections", type=int, default=3, help="kept connections of each process")
    args = parser.parse_args()
    roads = [r for r in args.roads.split(",") if r]
    if sc.mysql_settings() is None:
        sys.exit("start the scratch MariaDB first: source scripts/mysql.sh; mysql_start")
    database = f"drivers_{os.getpid()}"
    settings, _ = bench.make_mariadb(database)
    plain = pool = db = None
    try:
        plain = Pool(bench.CLIENTS, [PLAIN], settings, 1, 1)
        pool = Pool(args.processes, roads, settings, args.connections, args.tasks)
        db = bench.MariadbCpu(settings)
        print(
            f"{os.cpu_count()} processors; roads: {args.processes} processes x {args.tasks} readers over"
            f" {args.connections} connections each; plain: {bench.CLIENTS} processes, one connection each;"
            f" {args.rounds} rounds of {args.seconds:g} s phases"
        )
        for case in [c for c in args.cases.split(",") if c]:
            for road in [PLAIN] + roads:
                phase(plain if road == PLAIN else pool, road, case, bench.WARM_S, db)
            order = [side for _ in range(args.rounds) for road in roads for side in (PLAIN, road)] + [PLAIN]
            loads = [bench.machine_load()]
            results = [phase(plain if side == PLAIN else pool, side, case, args.seconds, db) for side in order]
            loads.append(bench.machine_load())
            report(case, order, results, loads)
    finally:
        for p in (plain, pool):
            if p is not None:
                p.close()
        sc.mysql_admin(f"DROP DATABASE IF EXISTS {database}")


if __name__ == "__main__":
    main()
