"""The gRPC tester's connections with TLS files, through the real sidecar, against a server on
127.0.0.1 that requires a client certificate (certificates made by the test): the right client
cert connects, a stranger's or none is refused, a bad or mismatched file is named, and a file
swapped under the connects by another local user is read once, never waited on."""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from sidecar_client import FIXTURES, WAIT_S, CallError, Sidecar
from hostile import at_once

sys.path.insert(0, str(FIXTURES))
import mtls_server  # noqa: E402


class GrpcTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="corvane-mtls-")
        cls.addClassCleanup(cls.scratch.cleanup)
        cls.dir = mtls_server.make_certs(cls.scratch.name)
        (cls.dir / "notes.txt").write_text("not a certificate\n")
        subprocess.run(
            ["openssl", "pkcs8", "-topk8", "-in", "client.key", "-out", "locked.key", "-passout", "pass:secret"],
            cwd=cls.dir,
            check=True,
            capture_output=True,
        )
        os.mkfifo(cls.dir / "pipe.pem")
        (cls.dir / "ca-link.pem").symlink_to(cls.dir / "ca.pem")
        with open(cls.dir / "sparse.pem", "wb") as f:
            f.truncate(1 << 30)
        cls.server = subprocess.Popen(
            [sys.executable, str(FIXTURES / "mtls_server.py"), str(cls.dir)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,  # grpc logs each refused handshake
            text=True,
        )
        cls.addClassCleanup(cls._stop_server)
        cls.target = f"127.0.0.1:{int(cls.server.stdout.readline())}"
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)

    @classmethod
    def _stop_server(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=WAIT_S)
        cls.server.stdout.close()

    def files(self, **names):
        return {key: str(self.dir / name) for key, name in names.items()}

    def connect(self, **files):
        return self.sc.call("grpc.connect", {"target_url": self.target, "tls": True, **files})

    def test_the_right_client_cert_connects_and_lists_the_services(self):
        reply = self.connect(
            **self.files(ca_cert_path="ca.pem", client_cert_path="client.pem", client_key_path="client.key")
        )
        try:
            services = self.sc.call("grpc.list_methods", {"connection_id": reply["connection_id"]})["services"]
            self.assertEqual([s["name"] for s in services], ["mtls.Echo"])
            answer = self.sc.call(
                "grpc.invoke_unary",
                {
                    "connection_id": reply["connection_id"],
                    "method": "mtls.Echo.Say",
                    "request_json": {"text": "hello"},
                    "metadata": [],
                    "deadline_ms": WAIT_S * 1000,
                },
            )
            self.assertEqual(answer, {"status": "OK", "response_json": {"text": "hello"}})
        finally:
            self.sc.call("grpc.disconnect", {"connection_id": reply["connection_id"]})
        # The key was read for the connection alone: nothing of it lies in the sidecar's folder.
        body = "".join((self.dir / "client.key").read_text().splitlines()[1:-1])
        for path in Path(self.sc.data).rglob("*"):
            if path.is_file():
                self.assertNotIn(body[:40].encode(), path.read_bytes(), path)

    def test_the_server_refuses_a_stranger_or_no_client_cert(self):
        cases = {
            "a cert of another CA": self.files(
                ca_cert_path="ca.pem", client_cert_path="stranger.pem", client_key_path="stranger.key"
            ),
            "no client cert": self.files(ca_cert_path="ca.pem"),
            "a CA that did not sign the server's cert": self.files(
                ca_cert_path="stranger-ca.pem", client_cert_path="client.pem", client_key_path="client.key"
            ),
        }
        for name, files in cases.items():
            with self.subTest(name), self.assertRaises(CallError) as caught:
                self.connect(**files)
            self.assertEqual(caught.exception.code, "grpc.connect_failed")
            self.assertIn("TLS handshake", caught.exception.details["reason"])

    def test_a_bad_or_mismatched_file_is_named(self):
        cases = [
            # (files, the file named, its role, words of the reason)
            (
                dict(client_cert_path="client.pem", client_key_path="stranger.key"),
                "stranger.key",
                "Client key",
                "does not match",
            ),
            (
                dict(client_cert_path="missing.pem", client_key_path="client.key"),
                "missing.pem",
                "Client cert",
                "no such file",
            ),
            (
                dict(client_cert_path="client.key", client_key_path="client.key"),
                "client.key",
                "Client cert",
                "no PEM certificate",
            ),
            (
                dict(client_cert_path="client.pem", client_key_path="client.pem"),
                "client.pem",
                "Client key",
                "no PEM private key",
            ),
            (dict(ca_cert_path="notes.txt"), "notes.txt", "CA cert", "no PEM certificate"),
            (dict(ca_cert_path="pipe.pem"), "pipe.pem", "CA cert", "not a regular file"),
            (dict(ca_cert_path="."), ".", "CA cert", "not a regular file"),
            (dict(ca_cert_path="ca-link.pem"), "ca-link.pem", "CA cert", "symbolic link"),
            (dict(ca_cert_path="sparse.pem"), "sparse.pem", "CA cert", "too large"),
            (dict(client_cert_path="client.pem"), "client.pem", "Client cert", "no client key"),
            (dict(client_key_path="client.key"), "client.key", "Client key", "no client cert"),
            (
                dict(client_cert_path="client.pem", client_key_path="locked.key"),
                "locked.key",
                "Client key",
                "passphrase",
            ),
        ]
        for names, named, role, reason in cases:
            with self.subTest(names), self.assertRaises(CallError) as caught:
                self.connect(**self.files(**names))
            self.assertEqual(caught.exception.code, "grpc.bad_tls_file")
            details = caught.exception.details
            self.assertEqual((details["file"], details["role"]), (str(self.dir / named), role))
            self.assertIn(reason, details["reason"])
            self.assertNotIn("PRIVATE KEY", repr(details))

    def test_files_are_not_read_without_tls(self):
        # A plain connection to the TLS server ignores the files it was given and fails to connect.
        with self.assertRaises(CallError) as caught:
            self.sc.call(
                "grpc.connect",
                {"target_url": self.target, "tls": False, "ca_cert_path": str(self.dir / "missing.pem")},
            )
        self.assertEqual(caught.exception.code, "grpc.connect_failed")


# How another local user who controls the folder keeps a picked path changing: a file put in
# place of it (by rename, so the path always names something) given the path and the folder.
HOSTILE = {
    "FIFO": (lambda tmp, d: os.mkfifo(tmp), "not a regular file"),
    "1 GiB file": (lambda tmp, d: open(tmp, "wb").truncate(1 << 30), "too large"),
    "link to the signing secret": (lambda tmp, d: tmp.symlink_to(d["secret"]), "symbolic link"),
}
ROLES = {"CA cert": "ca_cert_path", "Client cert": "client_cert_path", "Client key": "client_key_path"}
GOOD = {"ca_cert_path": "ca.pem", "client_cert_path": "client.pem", "client_key_path": "client.key"}


class Swapper:
    """Swaps `path` between copies of `good` and what `put` makes, until stopped."""

    def __init__(self, path, good, put, extra):
        self.path, self.good, self.put, self.extra = path, good.read_bytes(), put, extra
        self.stop = threading.Event()
        self.flips = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            for make in (lambda tmp: tmp.write_bytes(self.good), lambda tmp: self.put(tmp, self.extra)):
                tmp = self.path.with_name(f".{self.path.name}.{self.flips}")
                make(tmp)
                os.rename(tmp, self.path)
                self.flips += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class SwappedFiles(unittest.TestCase):
    """A picked file swapped, while connects run, between the right one and a FIFO, a 1 GiB
    file or a link to the program's signing secret: each connect either connects with the right
    file or is refused with the reason, none waits, and the other methods are answered meanwhile."""

    CONNECTS = 24  # more than the sidecar's workers: a connect that waited would starve them all

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="corvane-swapped-")
        cls.addClassCleanup(cls.scratch.cleanup)
        cls.dir = mtls_server.make_certs(cls.scratch.name)
        cls.server = subprocess.Popen(
            [sys.executable, str(FIXTURES / "mtls_server.py"), str(cls.dir)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        cls.addClassCleanup(GrpcTlsTest._stop_server.__func__, cls)
        cls.target = f"127.0.0.1:{int(cls.server.stdout.readline())}"
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.sc.call("servers.preview_token", {})  # the signing secret is made
        cls.secret = cls.sc.data / "preview_jwt_secret"

    def connect_once(self, files):
        """("connected", None) or (code, reason) of one connect."""
        try:
            reply = self.sc.call("grpc.connect", {"target_url": self.target, "tls": True, **files})
        except CallError as e:
            return e.code, (e.details or {}).get("reason")
        self.sc.call("grpc.disconnect", {"connection_id": reply["connection_id"]})
        return "connected", None

    def run_swapped(self, role, put, good_name=None):
        key = ROLES[role]
        picked = self.dir / f"picked-{key}.pem"
        good = self.dir / (good_name or GOOD[key])
        files = {k: str(self.dir / name) for k, name in GOOD.items()}
        files[key] = str(picked)
        picked.unlink(missing_ok=True)  # what the last case left there may be a FIFO
        picked.write_bytes(good.read_bytes())
        with Swapper(picked, good, put, {"secret": self.secret}) as swapper:
            answers = at_once(self.CONNECTS, lambda: self.connect_once(files))
            # Answered while the connects ran and after them: nothing of theirs was left waiting.
            self.assertIn("servers", self.sc.call("servers.list", {}))
        self.assertGreater(swapper.flips, 0)
        return answers

    def test_a_swapped_file_is_read_once_and_never_waited_on(self):
        for role in ROLES:
            for case, (put, reason) in HOSTILE.items():
                with self.subTest(role=role, case=case):
                    answers = self.run_swapped(role, put)
                    refused = [a for a in answers if a != ("connected", None)]
                    self.assertEqual([a for a in refused if a[0] != "grpc.bad_tls_file" or reason not in a[1]], [])

    def test_the_connection_uses_the_key_that_was_checked(self):
        # The picked key swaps between the client cert's key and a stranger's: a key checked
        # against the cert is the key the handshake uses, so no connect fails at the server.
        def stranger(tmp, extra):
            tmp.write_bytes((self.dir / "stranger.key").read_bytes())

        answers = self.run_swapped("Client key", stranger)
        mismatch = ("grpc.bad_tls_file", f"does not match the client cert {self.dir / 'client.pem'}")
        self.assertEqual(set(answers) - {("connected", None), mismatch}, set(), answers)


class SilentServer(unittest.TestCase):
    """TLS connects to a server that never answers its handshake fill their own pool only."""

    def test_other_methods_are_answered_while_connects_wait(self):
        listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.addCleanup(listener.close)
        # Each connect waits as long as the test needs it to: the sidecar ends first.
        sc = Sidecar({"CORVANE_GRPC_CONNECT_TIMEOUT": str(WAIT_S * 10)})
        self.addCleanup(sc.close)
        target = f"127.0.0.1:{listener.getsockname()[1]}"
        waiting = [sc.stream("grpc.connect", {"target_url": target, "tls": True}) for _ in range(20)]
        for _ in range(3):
            self.assertIn("servers", sc.call("servers.list", {}))
        self.assertTrue(all(w.items.empty() for w in waiting), "a connect to the silent server answered")


if __name__ == "__main__":
    unittest.main()
