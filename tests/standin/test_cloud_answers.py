"""What the sidecar takes of the cloud console's answers: a console that streams without end, one
that trickles its headers or its body, and one whose JSON nests past what a parser recurses into,
each cost one call a bounded size and time, and the sidecar answers every one of them."""

import socket
import threading
import unittest

from sidecar_client import CallError, Sidecar

MAX_ANSWER_BYTES = 8 * 1024 * 1024
HEAD = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n"


class Console:
    """A console on 127.0.0.1 whose every connection runs `answer(sock)`; `sent` counts what it
    wrote, `gone` is set once a connection's peer has closed it."""

    def __init__(self, answer):
        self.answer, self.sent, self.gone = answer, 0, threading.Event()
        self.stop = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(sock,), daemon=True).start()

    def _one(self, sock):
        with sock:
            try:
                sock.recv(65536)  # the request
                self.answer(self, sock)
            except OSError:
                self.gone.set()

    def send(self, sock, data):
        sock.sendall(data)
        self.sent += len(data)

    def close(self):
        self.stop.set()
        self.listener.close()


def endless(console, sock):
    console.send(sock, HEAD + b"\r\n[")
    piece = b"1," * 32768
    while not console.stop.is_set():
        console.send(sock, piece)


def trickled_body(console, sock):
    console.send(sock, HEAD + b"\r\n")
    while not console.stop.wait(0.5):
        console.send(sock, b" ")


def trickled_head(console, sock):
    for byte in HEAD:
        if console.stop.wait(0.5):
            return
        console.send(sock, bytes([byte]))


def nested(console, sock):
    body = b"[" * 2_000_000
    console.send(sock, HEAD + b"content-length: %d\r\n\r\n" % len(body) + body)


class CloudAnswers(unittest.TestCase):
    def health(self, answer):
        console = Console(answer)
        self.addCleanup(console.close)
        sc = Sidecar({"CORVANE_VELLOC_URL": console.url})
        self.addCleanup(sc.close)
        try:
            return console, ("ok", sc.call("velloc.health", {}))
        except CallError as e:
            return console, ("error", e.code, e.details)
        finally:
            # The sidecar answers its other calls afterwards as before.
            sc.call("ping")

    def test_a_bounded_size_and_time_for_every_answer(self):
        cases = [
            (endless, f"larger than {MAX_ANSWER_BYTES} bytes"),
            (trickled_body, "did not answer within 15 s"),
            (trickled_head, "did not answer within 15 s"),
        ]
        for answer, reason in cases:
            with self.subTest(answer=answer.__name__):
                console, got = self.health(answer)
                self.assertEqual(got[:2], ("error", "velloc.unreachable"), got)
                self.assertIn(reason, got[2]["reason"])
                # The sidecar let go of the connection while the console still had more to send.
                self.assertTrue(console.gone.wait(30))
                # Beyond the bound, no more than what the sockets' buffers held was taken in.
                self.assertLess(console.sent, MAX_ANSWER_BYTES + 32 * 1024 * 1024)

    def test_json_nested_past_the_parser_is_no_crash(self):
        _, got = self.health(nested)
        self.assertEqual(got, ("ok", {"ok": True, "status": 200}))


if __name__ == "__main__":
    unittest.main()
