"""How a preview server's processes follow its callers: kept connections are spread over the
processes, more processes start while more connections are held and go again once idle, a
stopped process leaves no caller waiting, and a server taken over by a restarted sidecar does the
same. Counts come from /proc."""

import contextlib
import http.client
import json
import os
import signal
import sys
import threading
import time
import unittest

import hostile
import pool_procs
import proc_counts
from sidecar_client import RESOURCES, WAIT_S, Sidecar, StandInCase
from test_server_control import default_route_address

sys.path.insert(0, str(RESOURCES / "sidecar" / "bundles"))
import grpc  # noqa: E402
import grpc_runtime  # noqa: E402

CONNECTIONS = 16
PROCESSES = 8
# A bound for a loaded machine: the test waits on the count, this only ends a wait that never would.
DEADLINE_S = 60
ENV = {"CORVANE_PREVIEW_PROCESSES": str(PROCESSES), "CORVANE_PREVIEW_SHRINK_S": "1"}
# Idle: the keeper, the serving process and the spare copy that forks the others.
IDLE = {"rest": 3, "graphql": 3, "grpc": 3}

REQUESTS = {
    "rest": ("GET", "/api/series?per_page=5", None, lambda raw: len(json.loads(raw)["items"])),
    "graphql": (
        "POST",
        "/graphql",
        json.dumps({"query": "{ series(limit: 5) { id label } }"}),
        lambda raw: len(json.loads(raw)["data"]["series"]),
    ),
}


def wait_for(condition, what):
    deadline = time.monotonic() + DEADLINE_S
    while True:
        value = condition()
        if value is not None:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting for {what}")
        time.sleep(0.05)


class ServerProcesses(StandInCase, unittest.TestCase):
    sidecar_env = ENV

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.servers = {
            style: cls.start(cls.generate(style, ["series"], bundle_name=f"procs_{style}"))
            for style in (*REQUESTS, "grpc")
        }

    def kept_connections(self, style, port, hosts=("127.0.0.1",)):
        """CONNECTIONS connections, to each of `hosts` in turn, answered once and kept open."""
        method, path, body, rows = REQUESTS[style]
        conns = []
        for i in range(CONNECTIONS):
            conn = http.client.HTTPConnection(hosts[i % len(hosts)], port, timeout=30)
            conn.request(method, path, body, {"content-type": "application/json"})
            answer = conn.getresponse()
            self.assertEqual((answer.status, rows(answer.read())), (200, 5))
            conns.append(conn)
        return conns

    def idle_count(self, keeper):
        """The processes of a server nobody calls, once the extra ones are gone."""
        return len(proc_counts.server_processes(keeper))

    def wait_idle(self, style, keeper):
        """Waits until the server runs only what an idle one runs (an earlier test's extra processes
        have gone)."""
        idle = IDLE[style]
        wait_for(lambda: True if self.idle_count(keeper) == idle else None, f"{style} to shrink to {idle} processes")

    def assert_grpc_grows_and_shrinks(self, server):
        """Calls from many threads at once start worker processes; they end once the calls stop."""
        keeper, port = server["pid"], server["port"]
        self.wait_idle("grpc", keeper)
        idle = IDLE["grpc"]
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            reflection = grpc_runtime.ReflectionClient(channel)
            (service,) = [s for s in reflection.services() if s.endswith("Service")]
            found = reflection.descriptors([service])
            method = found.service(service).methods_by_name["ListSeries"]
            inp, out = (found.message_class(t.full_name) for t in (method.input_type, method.output_type))
            listing = channel.unary_unary(f"/{service}/ListSeries", inp.SerializeToString, out.FromString)
            grown, failures = threading.Event(), []

            def call():
                try:
                    while not grown.is_set():
                        self.assertEqual(len(listing(inp(limit=5), timeout=WAIT_S).items), 5)
                except Exception as err:  # reported below, and the wait ends
                    failures.append(err)
                    grown.set()

            callers = [threading.Thread(target=call) for _ in range(CONNECTIONS)]
            for t in callers:
                t.start()
            try:
                wait_for(lambda: True if failures or self.idle_count(keeper) > idle else None, "gRPC workers")
            finally:
                grown.set()
                for t in callers:
                    t.join()
            self.assertEqual(failures, [])
        self.wait_idle("grpc", keeper)

    def assert_follows_the_work(self, style, server):
        if style == "grpc":
            self.assert_grpc_grows_and_shrinks(server)
        else:
            self.assert_spread_and_shrinks(style, server)

    def assert_spread_and_shrinks(self, style, server, hosts=("127.0.0.1",)):
        keeper, port = server["pid"], server["port"]
        self.wait_idle(style, keeper)
        conns = self.kept_connections(style, port, hosts)
        try:
            held = proc_counts.connections_by_process(proc_counts.serving_processes(keeper), port)
            self.assertEqual(sum(held.values()), CONNECTIONS, held)
            self.assertGreaterEqual(len(held), 4, held)
            self.assertLessEqual(max(held.values()), 3, held)
            # Every kept connection still answers from the process that holds it.
            method, path, body, rows = REQUESTS[style]
            for conn in conns:
                conn.request(method, path, body, {"content-type": "application/json"})
                self.assertEqual(rows(conn.getresponse().read()), 5)
        finally:
            for conn in conns:
                conn.close()
        self.wait_idle(style, keeper)

    def test_kept_connections_spread_over_processes_that_go_once_idle(self):
        for style, server in self.servers.items():
            with self.subTest(style):
                self.assert_follows_the_work(style, server)

    def test_two_hundred_clients_at_once_are_answered_while_processes_start(self):
        clients = 200
        for style in REQUESTS:
            with self.subTest(style):
                method, path, body, rows = REQUESTS[style]
                port = self.servers[style]["port"]

                def client():
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    try:
                        conn.request(method, path, body, {"content-type": "application/json"})
                        answer = conn.getresponse()
                        return answer.status, rows(answer.read())
                    finally:
                        conn.close()

                answers = hostile.at_once(clients, client)
                self.assertEqual(answers, [(200, 5)] * clients)
                # Every end was counted: the processes started for the crowd all go again.
                self.wait_idle(style, self.servers[style]["pid"])

    def test_both_addresses_of_a_lan_exposure_are_spread_alike(self):
        lan = default_route_address()
        if lan is None:
            self.skipTest("no interface carries a default route")
        gen = self.generate("rest", ["series"], bundle_name="procslan")
        self.start(gen)
        exposed = self.sc.call("servers.set_exposure", {"generation_id": gen["generation_id"], "mode": "lan"})
        try:
            listed = {s["generation_id"]: s for s in self.sc.call("servers.list", {})["servers"]}
            self.assert_spread_and_shrinks(
                "rest", dict(listed[gen["generation_id"]], port=exposed["port"]), ("127.0.0.1", lan)
            )
        finally:
            self.sc.call("servers.stop", {"generation_id": gen["generation_id"]})

    def test_a_process_that_dies_takes_only_its_own_connections(self):
        server = self.servers["rest"]
        keeper, port = server["pid"], server["port"]
        self.wait_idle("rest", keeper)
        conns = self.kept_connections("rest", port)
        try:
            held = proc_counts.connections_by_process(proc_counts.serving_processes(keeper), port)
            # The keeper's child listens; one of the processes it handed connections to is killed.
            victim = next(pid for pid in held if pid not in proc_counts.children(keeper))
            os.kill(victim, signal.SIGKILL)
            wait_for(
                lambda: True if victim not in proc_counts.serving_processes(keeper) else None, "the killed process"
            )
            for conn in self.kept_connections("rest", port):
                conn.close()
        finally:
            for conn in conns:
                conn.close()
        self.wait_idle("rest", keeper)

    def test_a_stopped_process_leaves_no_caller_waiting(self):
        server = self.servers["rest"]
        keeper, port = server["pid"], server["port"]
        self.wait_idle("rest", keeper)
        conns = self.kept_connections("rest", port)
        held = proc_counts.connections_by_process(proc_counts.serving_processes(keeper), port)
        victim = max((pid for pid in held if pid not in proc_counts.children(keeper)), key=held.get)
        os.kill(victim, signal.SIGSTOP)
        try:
            # Every caller gets an answer or its connection's end while the process stays stopped,
            # never a wait for it.
            method, path, body, rows = REQUESTS["rest"]
            for conn in conns:
                conn.sock.settimeout(WAIT_S)
                try:
                    conn.request(method, path, body, {"content-type": "application/json"})
                    self.assertEqual(rows(conn.getresponse().read()), 5)
                except (ConnectionError, http.client.RemoteDisconnected):
                    pass
            # A caller that comes again is answered.
            for conn in self.kept_connections("rest", port):
                conn.close()
        finally:
            for conn in conns:
                conn.close()
            with contextlib.suppress(ProcessLookupError):
                os.kill(victim, signal.SIGCONT)
        self.wait_idle("rest", keeper)

    def test_a_killed_spare_copy_and_its_workers_are_replaced_and_reaped(self):
        server = self.servers["rest"]
        keeper, port = server["pid"], server["port"]
        self.wait_idle("rest", keeper)
        (spare,) = pool_procs.named(keeper, pool_procs.SPARE)
        conns = self.kept_connections("rest", port)
        try:
            held = proc_counts.connections_by_process(proc_counts.serving_processes(keeper), port)
            workers = [p.pid for p in pool_procs.named(keeper, pool_procs.WORKER)]
            self.assertEqual(set(held) - {pool_procs.server(keeper)}, set(workers), held)
            for pid in (spare.pid, *workers):
                os.kill(pid, signal.SIGKILL)
            wait_for(lambda: True if not pool_procs.running([spare.pid, *workers]) else None, "the killed processes")
            (new,) = wait_for(lambda: pool_procs.named(keeper, pool_procs.SPARE) or None, "a new spare copy")
            self.assertNotEqual(new.pid, spare.pid)
            # Those the serving process holds still answer; the others went with their processes.
            method, path, body, rows = REQUESTS["rest"]
            answered = 0
            for conn in conns:
                try:
                    conn.request(method, path, body, {"content-type": "application/json"})
                    answered += rows(conn.getresponse().read()) == 5
                except (OSError, http.client.HTTPException):
                    pass
            self.assertEqual(answered, held.get(pool_procs.server(keeper), 0))
        finally:
            for conn in conns:
                conn.close()
        wait_for(lambda: True if not pool_procs.zombies(keeper) else None, "no zombie left")
        # Kept connections spread again: the new copy forks the processes that take them.
        self.assert_spread_and_shrinks("rest", server)

    def test_a_server_taken_over_after_a_sidecar_restart_still_serves_and_grows(self):
        type(self).sc.kill()
        type(self).sc = Sidecar(self.sidecar_env, data=self.sc.data)
        self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
        listed = {s["generation_id"]: s for s in self.sc.call("servers.list", {})["servers"]}
        for style, server in self.servers.items():
            with self.subTest(style):
                after = listed[server["generation_id"]]
                self.assertEqual((after["status"], after["pid"]), ("running", server["pid"]))
                self.assert_follows_the_work(style, after)


if __name__ == "__main__":
    unittest.main()
