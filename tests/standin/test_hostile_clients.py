"""Slow and hostile clients against the REST and GraphQL preview servers: while each kind holds its
pressure, a normal client keeps getting correct answers; the server's own deadlines and limits
answer the hostile requests themselves. Deadlines are shortened and one process serves, so the
connection caps are reached."""

import json
import select
import socket
import unittest

import hostile
from sidecar_client import StandInCase, http, raw_http

# A generous bound for a loaded machine; the answers are what is checked.
NORMAL_WAIT_S = 5
ENV = {
    "CORVANE_PREVIEW_IDLE_S": "1",
    "CORVANE_PREVIEW_HEADER_S": "2",
    "CORVANE_PREVIEW_BODY_S": "2",
    "CORVANE_PREVIEW_PROCESSES": "1",
    "CORVANE_PREVIEW_WORKERS": "4",
}


def _rows(cls):
    page = b"GET /api/series?per_page=100 HTTP/1.1\r\nhost: x\r\n\r\n"
    return {
        "rest": (
            b"/api/series",
            lambda port: http(port, "GET", "/api/series?per_page=100&page=2"),
            lambda raw: [r["id"] for r in json.loads(raw)["items"]],
            page,
        ),
        "graphql": (
            b"/graphql",
            lambda port: http(
                port,
                "POST",
                "/graphql",
                json.dumps({"query": "{ series(limit: 100, offset: 100) { id label } }"}),
                {"content-type": "application/json"},
            ),
            lambda raw: [r["id"] for r in json.loads(raw)["data"]["series"]],
            page,
        ),
    }


class HostileClients(StandInCase, unittest.TestCase):
    sidecar_env = ENV

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Writable, so a REST body is read before anything is answered.
        writable = {"series": "read_write"}
        cls.ports = {
            style: cls.start(
                cls.generate(style, ["series"], bundle_name=f"hostile_{style}", mutation_policy_by_table=writable)
            )["port"]
            for style in ("rest", "graphql")
        }

    def _normal(self, style):
        _, call, ids, _ = _rows(self)[style]
        port = self.ports[style]

        def one():
            status, _, raw = call(port)
            self.assertEqual(status, 200, raw)
            self.assertEqual(ids(raw), list(range(101, 201)))

        return one

    def test_normal_clients_are_answered_under_pressure(self):
        for style, (path, _, _, page) in _rows(self).items():
            pressures = [
                ("dripping headers", hostile.dripping_headers(path), 64),
                ("half-open bodies", hostile.half_open_body(path), 64),
                ("oversize bodies", hostile.oversize_body(path), 8),
                ("idle connections beyond the cap", hostile.idle_connection(), 300),
                ("answers never read", hostile.unread_answers(page), 8),
            ]
            for name, behaviour, count in pressures:
                with self.subTest(style=style, pressure=name):
                    with hostile.crowd(self.ports[style], behaviour, count):
                        longest = hostile.normal_calls(self._normal(style), 10)
                    self.assertLess(longest, NORMAL_WAIT_S)

    def test_two_hundred_clients_at_once_are_all_answered(self):
        clients = 200
        for style in self.ports:
            with self.subTest(style=style):
                one = self._normal(style)
                failures = [a for a in hostile.at_once(clients, one) if isinstance(a, str)]
                self.assertEqual(failures, [])

    def test_answers_never_read_are_dropped(self):
        pages = {
            "rest": b"GET /api/series?per_page=1000 HTTP/1.1\r\nhost: x\r\n\r\n",
            "graphql": b"GET /graphql?query=%7B%20series(limit%3A%201000)%20%7B%20id%20label%20%7D%20%7D HTTP/1.1\r\n"
            b"host: x\r\n\r\n",
        }
        for style, page in pages.items():
            with self.subTest(style=style):
                with socket.socket() as s:
                    # A small window, so the answers pile up in the server rather than in the kernel.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.connect(("127.0.0.1", self.ports[style]))
                    s.sendall(page * 400)
                    # The server gives up on us: the connection is reset while its answers wait unread.
                    watch = select.poll()
                    watch.register(s, select.POLLERR | select.POLLHUP)
                    self.assertTrue(watch.poll(60_000), "the server kept answers nobody reads")
                self._normal(style)()

    def test_the_server_ends_what_clients_leave_unfinished(self):
        cases = [
            # (case, request, status or None, error code or None for a silent close)
            ("headers never finished", b"GET / HTTP/1.1\r\nhost: x\r\nx-slow: a", 408, "timeout"),
            (
                "body never finished",
                b"POST {path} HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 50\r\n\r\n{",
                408,
                "timeout",
            ),
            (
                "body above the limit",
                b"POST {path} HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                b"content-length: 5000000\r\n\r\n{",
                413,
                "too_large",
            ),
            ("nothing sent", b"", None, None),
            ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, "bad_request"),
        ]
        for style, (path, _, _, _) in _rows(self).items():
            for case, request, status, code in cases:
                with self.subTest(style=style, case=case):
                    got, body = raw_http(self.ports[style], request.replace(b"{path}", path), end_sending=False)
                    self.assertEqual(got, status, body)
                    if code is None:
                        self.assertEqual(body, b"")
                        continue
                    value = json.loads(body)
                    found = value["error"]["code"] if "error" in value else value["errors"][0]["extensions"]["code"]
                    self.assertEqual(found, code)
            with self.subTest(style=style, case="body never finished behind a request answered first"):
                head = b"POST " + path + b" HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                request = b"GET /health HTTP/1.1\r\nhost: x\r\n\r\n" + head + b"content-length: 50\r\n\r\n{"
                got, rest = raw_http(self.ports[style], request, end_sending=False)
                self.assertEqual(got, 200, rest)
                self.assertIn(b"HTTP/1.1 408", rest)

    def test_a_client_that_ends_sending_after_its_request_gets_its_answer(self):
        key = b"GET /api/series/7 HTTP/1.1\r\nhost: x\r\n\r\n"
        sort = b"GET /api/series?sort=label&per_page=3 HTTP/1.1\r\nhost: x\r\n\r\n"
        query = json.dumps({"query": "{ series(limit: 2) { id } }"}).encode()
        post = b"POST /graphql HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
        cases = [
            # (case, style, request, what the body holds, answers)
            ("a key read", "rest", key, b'"item 7"', 1),
            ("a sort", "rest", sort, b'"item 1"', 1),
            ("HTTP/1.0", "rest", key.replace(b"HTTP/1.1", b"HTTP/1.0"), b'"item 7"', 1),
            ("two requests in one write", "rest", key + sort, b'"item 1"', 2),
            ("a query in its body", "graphql", post % len(query) + query, b'"id"', 1),
        ]
        for case, style, request, holds, answers in cases:
            with self.subTest(case=case):
                # Its end of sending comes with (or right behind) the request: not a client gone.
                status, body = raw_http(self.ports[style], request)
                while status is not None and 100 <= status < 200:  # interim answers come first
                    head, _, body = body.partition(b"\r\n\r\n")
                    status = int(head.split(b" ", 2)[1])
                self.assertEqual(status, 200, body)
                self.assertIn(holds, body)
                self.assertEqual(body.count(b"HTTP/1.1 200") + 1, answers, body)


if __name__ == "__main__":
    unittest.main()
