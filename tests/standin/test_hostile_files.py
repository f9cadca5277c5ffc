"""The stand-in's own files as a hostile local program or a damaged disk leaves them: the signing
secret and the list of running servers replaced by links, FIFOs, huge or foreign files, and
processes named in that list that are not the stand-in's. Each case ends with the stand-in
answering and nothing outside its data folder touched."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid
from pathlib import Path

from sidecar_client import CallError, Sidecar, http

SECRET = "preview_jwt_secret"
STATE = "servers.json"
ROOT = os.geteuid() == 0


def huge(path, size):
    with open(path, "wb") as f:
        f.truncate(size)  # sparse: the size is what a reader sees


# (case, how the file is put in place given (path, a file outside the data folder), a part of
# the reason); cases a non-root user cannot make are left out.
HOSTILE = [
    ("symbolic link", lambda p, outside: p.symlink_to(outside), "symbolic link"),
    ("hard link", lambda p, outside: os.link(outside, p), "hard link"),
    ("FIFO", lambda p, outside: os.mkfifo(p), "not a regular file"),
    ("huge", lambda p, outside: huge(p, 64 * 1024 * 1024), "too large"),
    ("non-ASCII", lambda p, outside: p.write_bytes("é".encode() * 22), ""),
] + (
    [
        ("wrong owner", lambda p, outside: (shutil.copy(outside, p), os.chown(p, 65534, 65534)), "another user"),
        ("device", lambda p, outside: os.mknod(p, 0o600 | 0o020000, os.makedev(1, 3)), "not a regular file"),
    ]
    if ROOT
    else []
)


def fingerprint(path):
    info = os.stat(path)
    return path.read_bytes(), info.st_mode, info.st_uid, info.st_mtime_ns, info.st_nlink


class HostileFiles(unittest.TestCase):
    def setUp(self):
        self.outside = Path(tempfile.mkdtemp(prefix="corvane-outside-"))
        self.addCleanup(shutil.rmtree, self.outside, True)

    def start(self, name, prepare, content):
        """A sidecar over a data folder whose file `name` was put in place by `prepare`; returns
        it, its data folder and the fingerprint of the outside file it was given."""
        data = Path(tempfile.mkdtemp(prefix="corvane-hostile-"))
        target = self.outside / f"{name}-{len(os.listdir(self.outside))}"
        target.write_text(content)
        target.chmod(0o644)
        prepare(data / name, target)
        before = fingerprint(target)
        sc = Sidecar(data=data)
        self.addCleanup(sc.close)
        # The outside file's link count changes as its link in the data folder is moved or removed.
        self.addCleanup(lambda: self.assertEqual(fingerprint(target)[:4], before[:4], "the outside file changed"))
        return sc, data

    def assert_set_aside(self, sc, data, name, reason):
        [notice] = [n for n in sc.call("status.snapshot", {})["notices"] if n["file"] == str(data / name)]
        self.assertIn(reason, notice["reason"])
        aside = Path(notice["moved_to"])
        self.assertEqual(aside.parent, data)
        self.assertTrue(aside.name.startswith(f"{name}.damaged-"), aside)
        self.assertTrue(os.path.lexists(aside))
        return notice

    def test_a_hostile_secret_is_set_aside_and_a_new_one_signs(self):
        for case, prepare, reason in HOSTILE:
            with self.subTest(case):
                sc, data = self.start(SECRET, prepare, "k" * 43 + "\n")
                token = sc.call("servers.preview_token", {"claims": {"role": "admin"}})["token"]
                self.assertEqual(token.count("."), 2)
                self.assert_set_aside(sc, data, SECRET, reason)
                made = data / SECRET
                info = os.lstat(made)
                self.assertEqual((info.st_mode & 0o777, info.st_nlink, info.st_uid), (0o600, 1, os.geteuid()))
                self.assertRegex(made.read_text(), r"^[A-Za-z0-9_-]{43}\n$")
                self.assertNotEqual(made.read_text(), "k" * 43 + "\n")
                # The next token is signed with the same new secret, without a second notice.
                sc.call("servers.preview_token", {})
                self.assertEqual(len(sc.call("status.snapshot", {})["notices"]), 1)

    def test_a_hostile_list_of_servers_is_set_aside(self):
        for case, prepare, reason in HOSTILE:
            with self.subTest(case):
                sc, data = self.start(STATE, prepare, '{"servers": []}')
                self.assertEqual(sc.call("servers.list", {})["servers"], [])
                self.assert_set_aside(sc, data, STATE, reason)

    def test_a_hostile_store_is_set_aside_and_a_fresh_one_serves(self):
        for case, prepare, reason in HOSTILE:
            if case in ("huge", "non-ASCII"):
                continue  # what a file of ours holds is SQLite's to judge (test_robust.py)
            with self.subTest(case):
                sc, data = self.start("sidecar.sqlite3", prepare, "")
                self.assertEqual(sc.call("drafts.save", {"draft_id": "d", "state": {}})["revision"], 1)
                self.assert_set_aside(sc, data, "sidecar.sqlite3", reason)

    def test_a_list_of_servers_of_70_thousand_entries_is_set_aside_at_once(self):
        entries = [{"generation_id": f"gen-{i}", "pid": 4_000_000 + i, "process_start": 1} for i in range(70_000)]
        text = json.dumps({"servers": entries})
        sc, data = self.start(STATE, lambda p, outside: p.write_text(text), "")
        self.assertEqual(sc.call("servers.list", {})["servers"], [])
        self.assertEqual(os.path.getsize(self.assert_set_aside(sc, data, STATE, "too large")["moved_to"]), len(text))

    def test_a_new_secret_and_the_lists_are_owner_only_under_an_open_umask(self):
        old = os.umask(0)
        try:
            sc = Sidecar()
        finally:
            os.umask(old)
        self.addCleanup(sc.close)
        sc.call("servers.preview_token", {})
        sc.call("servers.list", {})
        self.assertEqual(os.stat(sc.data / SECRET).st_mode & 0o777, 0o600)
        if (sc.data / STATE).exists():
            self.assertEqual(os.stat(sc.data / STATE).st_mode & 0o777, 0o600)

    def test_claims_that_cannot_be_signed_are_refused_with_a_reason(self):
        sc, _ = self.start("unused", lambda p, outside: None, "")
        for claims, reason in (
            ({"role": "\ud800"}, "not valid Unicode text"),
            ({"role": "r" * 100_000}, "a short text"),
            ({"sub": "a\x00b"}, "a short text"),
        ):
            with self.subTest(claims=str(claims)[:40]):
                with self.assertRaises(CallError) as refused:
                    sc.call("servers.preview_token", {"claims": claims})
                self.assertEqual(refused.exception.code, "servers.invalid_claims")
                self.assertEqual(refused.exception.details["reason"], reason)
        self.assertIn("token", sc.call("servers.preview_token", {"claims": {"role": "é"}}))


class SecretNotReadable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)
        cls.sc.call("servers.preview_token", {})  # the secret is made

    def test_no_path_reads_the_secret(self):
        data = self.sc.data
        (data / "bundles").mkdir(exist_ok=True)
        os.link(data / SECRET, data / "bundles" / "copy.txt")
        (data / "bundles" / "link.txt").symlink_to(data / SECRET)
        (data / f"{SECRET}.damaged-20260101-000000").write_text("k" * 43 + "\n")
        os.mkfifo(data / "bundles" / "fifo.txt")
        # (path, the refusal, whether listing it is refused alike: a name of the secret's)
        for path, code, by_name in (
            (data / SECRET, "fs.private_file", True),
            (data / "bundles" / ".." / SECRET, "fs.private_file", True),
            (data / "bundles" / "copy.txt", "fs.private_file", False),
            (data / "bundles" / "link.txt", "fs.private_file", True),
            (data / f"{SECRET}.damaged-20260101-000000", "fs.private_file", True),
            (data / "server_locks", "fs.private_file", True),
            (data / "bundles" / "fifo.txt", "fs.not_a_file", False),
        ):
            with self.subTest(path=str(path.relative_to(data))):
                for method in ("fs.read_text_file", "fs.list_dir") if by_name else ("fs.read_text_file",):
                    with self.assertRaises(CallError) as refused:
                        self.sc.call(method, {"path": str(path)})
                    self.assertEqual(refused.exception.code, code)
        # What the file commands are for still reads.
        (data / "bundles" / "readme.txt").write_text("hello")
        self.assertEqual(
            self.sc.call("fs.read_text_file", {"path": str(data / "bundles" / "readme.txt")})["content"], "hello"
        )
        names = [e["name"] for e in self.sc.call("fs.list_dir", {"path": str(data)})["entries"]]
        self.assertIn(SECRET, names)  # listed by name, as any file; only its text is kept back


# A server that is not ours: it answers 200 on /health as any web server may.
FOREIGN_SERVER = """
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"status": "ok"}'
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
"""


def start_time(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def a_dead_pid():
    gone = subprocess.Popen(["true"])
    gone.wait()
    return gone.pid


class ForeignProcesses(unittest.TestCase):
    """Processes named in the list of servers that the stand-in did not start: none is signalled."""

    def setUp(self):
        self.foreign = subprocess.Popen(
            [sys.executable, "-c", FOREIGN_SERVER], stdout=subprocess.PIPE, text=True, start_new_session=True
        )
        self.addCleanup(self.end_foreign)
        self.port = int(self.foreign.stdout.readline())
        self.started = start_time(self.foreign.pid)

    def end_foreign(self):
        self.foreign.kill()
        self.foreign.wait()
        self.foreign.stdout.close()

    def assert_alive(self, when):
        self.assertIsNone(self.foreign.poll(), f"the foreign process ended {when}")
        self.assertEqual(http(self.port, "GET", "/health")[0], 200, when)

    def test_a_foreign_process_survives_start_adoption_and_quit(self):
        pid, started, port = self.foreign.pid, self.started, self.port
        forged = hashlib.sha256(b"a guess").hexdigest()
        entries = [
            # A live pid with its true start time, its group, and the port it answers on.
            {"generation_id": "live-pid", "pid": pid, "process_start": started, "port": port},
            {"generation_id": "forged-key", "pid": pid, "process_start": started, "port": port, "key_hash": forged},
            # A keeper that is gone, naming the foreign process's group as its server's.
            {
                "generation_id": "dead-keeper",
                "pid": a_dead_pid(),
                "process_start": 1,
                "group": pid,
                "group_start": started,
            },
            {
                "generation_id": "dead-keeper-forged",
                "pid": a_dead_pid(),
                "process_start": 1,
                "group": pid,
                "group_start": started,
                "key_hash": forged,
            },
            # Names that are no generation's: not listed, not touched.
            {"generation_id": "../../escape", "pid": pid, "process_start": started},
            {"generation_id": 5, "pid": pid, "process_start": started},
        ]
        data = Path(tempfile.mkdtemp(prefix="corvane-foreign-"))
        for entry in entries:
            folder = str(data / "bundles" / str(entry["generation_id"]))
            entry.update(folder=folder, server_key=f"{entry['generation_id']}_rest", server_id="guessed")
        # A bundle folder outside the data folder: no bundle of ours, so listed but not read.
        entries.append(dict(entries[0], generation_id="outside", folder="/"))
        previews = [
            {"preview_id": f"mcp-{uuid.uuid4()}", "pid": pid, "process_start": started, "key_hash": key}
            for key in (None, forged)
        ]
        (data / STATE).write_text(json.dumps({"servers": entries, "mcp_previews": previews}))
        sc = Sidecar({"CORVANE_SERVER_START_TIMEOUT": "2"}, data=data)
        try:
            self.assert_alive("at the sidecar's start")
            answer = sc.call("servers.list", {})
            listed = {s["generation_id"]: s for s in answer["servers"]}
            left_alone = "its process could not be shown to be this program's, so it was left alone"
            gone = "it was no longer running when the sidecar restarted"
            self.assertEqual(
                {g: (s["status"], s["stop_reason"]) for g, s in listed.items()},
                {
                    "live-pid": ("stopped", left_alone),
                    "forged-key": ("stopped", left_alone),
                    "dead-keeper": ("stopped", gone),
                    "dead-keeper-forged": ("stopped", gone),
                    "outside": ("stopped", "its folder is not a bundle of this program's, so it was left alone"),
                },
            )
            self.assertIsNone(listed["outside"]["current_hash"])  # its files were not read
            # The names that are no generation's are counted, with why.
            unnamed = "it names no generation of this program, so it was left alone"
            self.assertEqual(answer["unlisted"], {"count": 2, "reasons": [{"reason": unnamed, "count": 2}]})
            self.assert_alive("after the take-over")
            for gen_id in listed:
                sc.call("servers.stop", {"generation_id": gen_id})
            self.assert_alive("after each was stopped")
            self.assertFalse((data.parent / "escape.log").exists())
            for preview in previews:  # not taken over
                with self.assertRaises(CallError) as unknown:
                    sc.call("mcp.preview_send", {"preview_id": preview["preview_id"], "message": {}})
                self.assertEqual(unknown.exception.code, "mcp.preview_not_found")
        finally:
            sc.close()  # as when the program quits
        self.assert_alive("after the sidecar's orderly end")
        self.assertEqual(os.getpgid(pid), pid)


if __name__ == "__main__":
    unittest.main()
