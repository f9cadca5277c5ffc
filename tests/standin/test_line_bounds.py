"""Lines past their reader's bound, sent to the MCP tool server (over its socket and on its
standard streams) and to the sidecar's own frame reader: a line under the bound is answered, one
over it is refused with a clear answer, the reader goes on with the next line, and the memory the
long line would have taken is not kept."""

import hashlib
import json
import os
import socket
import subprocess
import sys
import threading
import unittest

from sidecar_client import WAIT_S, CallError, Sidecar, StandInCase, bundle_env

MCP_LIMIT = 1024 * 1024
FRAME_LIMIT = 8_388_608
LONG = 128 * 1024 * 1024  # far past either bound: a reader that kept it would show it at once
# What a bounded reader may still hold after the long line: its bound, a chunk, the allocator's slack.
SLACK = 32 * 1024 * 1024


def rss(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


def send_long_line(write, size, head=b""):
    """Writes one line of `size` bytes (beginning with `head`) in pieces, on a thread of its own:
    the reader answers before the line ends, and its answer must not wait for our writing."""

    def run():
        piece = b"x" * (1 << 20)
        write(head)
        left = size - len(head)
        while left > 0:
            write(piece[:left])
            left -= len(piece)
        write(b"\n")

    sender = threading.Thread(target=run, daemon=True)
    sender.start()
    return sender


class _Lines:
    """JSON lines answered by a peer, read through readline()."""

    def __init__(self, readline):
        self.readline = readline

    def next(self):
        line = self.readline()
        if not line:
            raise AssertionError("the tool server closed the connection")
        return json.loads(line)


class ToolServerLines(StandInCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bundle = cls.generate("mcp", ["people"])["source_path"]

    def over_its_socket(self):
        started = self.sc.call(
            "mcp.preview_start",
            {"bundle_dir": self.bundle, "bundle_name": "people", "db_password": self.db["password"], "role": None},
        )
        self.addCleanup(self.sc.call, "mcp.preview_stop", {"preview_id": started["preview_id"]})
        with open(f"/proc/{started['pid']}/task/{started['pid']}/children", encoding="ascii") as f:
            pid = int(f.read().split()[0])  # the tool server under its keeper
        name = hashlib.sha256(started["preview_id"].encode()).hexdigest()[:32]
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(conn.close)
        conn.connect(str(self.sc.data / "mcp_sockets" / f"{name}.sock"))
        conn.settimeout(WAIT_S)
        reader = conn.makefile("rb")
        self.addCleanup(reader.close)
        return pid, conn.sendall, _Lines(reader.readline)

    def on_its_standard_streams(self):
        server = subprocess.Popen(
            [sys.executable, os.path.join(self.bundle, "mcp_server.py")],
            env=dict(os.environ, **bundle_env(self.db)),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )

        def end():
            server.stdin.close()
            server.wait(timeout=WAIT_S)
            server.stdout.close()

        self.addCleanup(end)

        def write(data):
            server.stdin.write(data)
            server.stdin.flush()

        return server.pid, write, _Lines(server.stdout.readline)

    def test_a_request_past_the_bound_is_refused_and_not_kept(self):
        for case, open_peer in (("socket", self.over_its_socket), ("standard streams", self.on_its_standard_streams)):
            with self.subTest(case):
                pid, write, answers = open_peer()
                # At the bound: answered as any request.
                padded = {"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ""}}
                padded["params"]["pad"] = "p" * (MCP_LIMIT - len(json.dumps(padded)))
                write(json.dumps(padded).encode() + b"\n")
                self.assertEqual(answers.next(), {"jsonrpc": "2.0", "id": 1, "result": {}})
                before = rss(pid)
                sender = send_long_line(write, LONG, b'{"jsonrpc": "2.0", "id": 2, "method": "ping", "params": "')
                refused = answers.next()
                self.assertEqual((refused["id"], refused["error"]["code"]), (None, -32600), refused)
                self.assertIn("too large", refused["error"]["message"])
                sender.join(WAIT_S)
                self.assertFalse(sender.is_alive())
                write(b'{"jsonrpc": "2.0", "id": 3, "method": "ping"}\n')
                self.assertEqual(answers.next(), {"jsonrpc": "2.0", "id": 3, "result": {}})
        self.assertLess(rss(pid) - before, SLACK)


class SidecarFrames(unittest.TestCase):
    def test_a_frame_past_the_line_bound_is_refused_and_not_kept(self):
        sc = Sidecar()
        self.addCleanup(sc.close)
        pid = sc.process.pid
        # Under the bound: answered.
        self.assertTrue(sc.call("ping", {"pad": "p" * (FRAME_LIMIT - 1000)})["pong"])
        before = rss(pid)
        slot = sc.expect("req-long")
        sender = send_long_line(
            sc.write_raw, LONG, b'{"id": "req-long", "kind": "request", "cmd": "ping", "payload": "'
        )
        frame = slot.get(timeout=WAIT_S)
        self.assertEqual(frame["error"]["code"], "sidecar.frame_too_large", frame)
        self.assertEqual(frame["error"]["details"]["limit"], FRAME_LIMIT)
        sender.join(WAIT_S)
        self.assertFalse(sender.is_alive())
        self.assertTrue(sc.call("ping", {})["pong"])
        self.assertLess(rss(pid) - before, SLACK)
        with self.assertRaises(CallError) as unknown:  # the next frames are read as ever
            sc.call("no.such_method", {})
        self.assertEqual(unknown.exception.code, "sidecar.unknown_method")
        self.assertEqual(os.waitpid(pid, os.WNOHANG), (0, 0))


if __name__ == "__main__":
    unittest.main()
