"""The gRPC tester's connections with TLS files, through the real sidecar, against a server on
127.0.0.1 that requires a client certificate (certificates made by the test): the right client
cert connects, a stranger's or none is refused, and a bad or mismatched file is named."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from sidecar_client import FIXTURES, WAIT_S, CallError, Sidecar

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


if __name__ == "__main__":
    unittest.main()
