"""What the stand-in does when something of its own goes wrong: damaged files in its data folder,
an answer too large for a frame line, and being killed while its preview servers run."""

import json
import os
import random
import select
import shutil
import signal
import sqlite3
import sys
import tempfile
import unittest
from pathlib import Path

from sidecar_client import (
    RESOURCES,
    WAIT_S,
    CallError,
    Sidecar,
    StandInCase,
    http,
    listening_sockets,
    still_listening,
)

sys.path.insert(0, str(RESOURCES))
from sidecar import store  # noqa: E402  (the store's own tables, for fixtures of an older run)

LINE_LIMIT = 8_388_608


def draft(draft_id, size=64):
    return {
        "draft_id": draft_id,
        "name": f"Draft {draft_id}",
        "state": {"step": 1, "notes": "n" * size},
        "revision": 1,
        "base_revision": 0,
        "last_step": 1,
    }


def a_store(path, drafts):
    """A store as an earlier run left it, holding `drafts` drafts of about 2 KB each."""
    conn = sqlite3.connect(path)
    conn.executescript(store._SCHEMA)
    for i in range(drafts):
        conn.execute(
            "INSERT INTO drafts (owner_sub, draft_id, name, state, revision, base_revision, last_step, created_at,"
            " updated_at) VALUES ('local-only', ?, ?, ?, 1, 0, 1, ?, ?)",
            (f"old-{i}", f"Old {i}", '{"notes": "' + "o" * 2000 + '"}', i, i),
        )
    conn.commit()
    conn.close()


def truncated(path):
    a_store(path, 200)
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.truncate(size * 9 // 10 // 4096 * 4096)  # cut at a page, as a lost write leaves it


def garbage(path):
    path.write_bytes(random.Random(7).randbytes(64 * 1024))


def a_folder(path):
    path.mkdir()
    (path / "left-inside.txt").write_text("mine")


def another_schema(path):
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE invoices (number INTEGER PRIMARY KEY, total TEXT)")
    conn.execute("INSERT INTO invoices VALUES (1, '9.50')")
    conn.commit()
    conn.close()


def read_only(path):
    a_store(path, 3)
    path.chmod(0o444)


def server_group(started):
    """The process group of a started server and its workers: the one child of its keeper."""
    with open(f"/proc/{started['pid']}/task/{started['pid']}/children", encoding="ascii") as f:
        return int(f.read().split()[0])


def alive(pid):
    """Whether the process runs (an ended one that nobody has reaped yet does not)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def group_members(group):
    """The running processes of a process group."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == group and fields[0] not in ("Z", "X"):
                found.append(int(entry))
    return found


class DamagedFiles(unittest.TestCase):
    def start(self, prepare):
        data = Path(tempfile.mkdtemp(prefix="corvane-damaged-"))
        prepare(data)
        sc = Sidecar(data=data)
        self.addCleanup(sc.close)
        return sc, data

    def test_a_damaged_store_is_moved_aside_and_a_fresh_one_serves(self):
        # (case, how the file is damaged, a part of the reason, drafts kept from it)
        cases = [
            ("truncated", truncated, "database disk image is malformed", "some"),
            ("zero bytes", lambda p: p.write_bytes(b""), "is empty (0 bytes)", None),
            ("garbage", garbage, "could not be used (file is not a database)", None),
            ("a folder", a_folder, "could not be", None),
            ("another schema", another_schema, "another program's database", None),
        ]
        if os.geteuid() != 0:  # root writes a read-only file all the same: nothing to recover
            cases.append(("read-only", read_only, "readonly database", 3))
        for name, damage, reason, kept in cases:
            with self.subTest(name):
                sc, data = self.start(lambda d: damage(d / "sidecar.sqlite3"))
                notices = sc.call("status.snapshot", {})["notices"]
                self.assertEqual(len(notices), 1, notices)
                notice = notices[0]
                self.assertIn(reason, notice["reason"])
                aside = Path(notice["moved_to"])
                self.assertEqual(aside.parent, data, "the old file is kept beside the new one")
                self.assertTrue(aside.name.startswith("sidecar.sqlite3.damaged-"), aside)
                self.assertTrue(os.path.lexists(aside))
                self.assertIn(str(aside), notice["message"])
                if name == "a folder":
                    self.assertEqual((aside / "left-inside.txt").read_text(), "mine")
                if name == "another schema":
                    self.assertEqual(
                        sqlite3.connect(aside).execute("SELECT total FROM invoices").fetchall(), [("9.50",)]
                    )
                if kept is None:
                    self.assertEqual(notice["kept"], {})
                    self.assertIn("Nothing could be read from it.", notice["message"])
                elif kept == "some":
                    self.assertTrue(0 < notice["kept"].get("drafts", 0) <= 200, notice["kept"])
                    self.assertIn(f"Kept from it: {notice['kept']['drafts']} drafts", notice["message"])
                else:
                    self.assertEqual(notice["kept"], {"drafts": kept})

                saved = sc.call("drafts.save", draft("new-1"))
                self.assertEqual(saved["revision"], 1)
                listed = [d["draft_id"] for d in sc.call("drafts.list", {"include_deleted": False})["drafts"]]
                self.assertIn("new-1", listed)
                self.assertEqual(len(listed), 1 + notice["kept"].get("drafts", 0))

    def test_a_sound_store_is_left_alone(self):
        sc, data = self.start(lambda d: a_store(d / "sidecar.sqlite3", 2))
        self.assertEqual(sc.call("status.snapshot", {})["notices"], [])
        self.assertEqual(len(sc.call("drafts.list", {"include_deleted": False})["drafts"]), 2)
        self.assertEqual(
            sorted(p.name for p in data.glob("sidecar.sqlite3*")),
            ["sidecar.sqlite3"] + [n for n in ("sidecar.sqlite3-shm", "sidecar.sqlite3-wal") if (data / n).exists()],
        )

    def test_an_unreadable_list_of_servers_is_moved_aside(self):
        sc, data = self.start(lambda d: (d / "servers.json").write_text('{"servers": [{"pid": 1'))
        [notice] = sc.call("status.snapshot", {})["notices"]
        aside = Path(notice["moved_to"])
        self.assertEqual((aside.parent, aside.read_text()), (data, '{"servers": [{"pid": 1'))
        self.assertTrue(aside.name.startswith("servers.json.damaged-"))
        self.assertIn("may still run unlisted", notice["message"])
        self.assertEqual(sc.call("servers.list", {})["servers"], [])

    def test_an_unreadable_token_file_is_moved_aside(self):
        def damage(d):
            folder = d / "xdg" / "com.corvane.pelmora"
            folder.mkdir(parents=True)
            (folder / "auth_token.enc").write_bytes(random.Random(3).randbytes(60))

        sc, data = self.start(damage)
        snapshot = sc.call("status.snapshot", {})
        self.assertEqual(snapshot["auth"]["session_state"], "not_signed_in")
        [notice] = snapshot["notices"]
        aside = Path(notice["moved_to"])
        self.assertEqual(aside.parent, data / "xdg" / "com.corvane.pelmora")
        self.assertTrue(aside.name.startswith("auth_token.enc.damaged-"))
        self.assertEqual(len(aside.read_bytes()), 60)
        self.assertIn("decrypt", notice["reason"])
        self.assertIn("sign in again", notice["message"])
        self.assertFalse((aside.parent / "auth_token.enc").exists())


def one_row_undecodable(path):
    """A store whose settings table is of another shape (so it is recovered), with three drafts of
    which the middle one holds bytes that are no UTF-8."""
    conn = sqlite3.connect(path)
    conn.executescript(store._SCHEMA.replace("value TEXT NOT NULL", "other TEXT"))
    for i, name in enumerate((b"good1", b"bad \xff\xfe", b"good2")):
        conn.execute(
            "INSERT INTO drafts (owner_sub, draft_id, name, state, revision, base_revision, last_step, created_at,"
            " updated_at) VALUES ('local-only', ?, CAST(? AS TEXT), '{}', 1, 0, 1, ?, ?)",
            (f"d{i}", name, i, i),
        )
    conn.commit()
    conn.close()


class Recovery(unittest.TestCase):
    def test_a_row_that_does_not_decode_loses_only_itself(self):
        data = Path(tempfile.mkdtemp(prefix="corvane-undecodable-"))
        one_row_undecodable(data / "sidecar.sqlite3")
        sc = Sidecar(data=data)
        self.addCleanup(sc.close)
        [notice] = sc.call("status.snapshot", {})["notices"]
        self.assertEqual((notice["kept"], notice["unreadable"]), ({"drafts": 2}, {"drafts": 1}))
        self.assertIn("Kept from it: 2 drafts. Could not be read: 1 drafts.", notice["message"])
        listed = sorted(d["name"] for d in sc.call("drafts.list", {"include_deleted": False})["drafts"])
        self.assertEqual(listed, ["good1", "good2"])


class LargeDrafts(unittest.TestCase):
    """Drafts as large as a save takes: the list answers with a summary of each, the body comes
    whole through drafts.get, and a save beyond the limit is refused with the reason."""

    MB = 1000 * 1000

    @classmethod
    def setUpClass(cls):
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)

    def big(self, draft_id, size, **state):
        body = draft(draft_id, size)
        body["state"].update(state)
        return body

    def test_drafts_of_5_mb_are_listed_and_read_whole(self):
        shown = {
            "selectedDb": "postgres",
            "selectedTables": ["public.people"],
            "selectedApiType": "rest",
            "dbConfig": {"host": "db.local", "database": "shop", "username": "ada", "password": "never"},
        }
        for i in range(3):
            self.sc.call("drafts.save", self.big(f"big-{i}", 5 * self.MB, **shown))
        self.sc.call("drafts.save", draft("small"))
        listed = {d["draft_id"]: d for d in self.sc.call("drafts.list", {"include_deleted": False})["drafts"]}
        self.assertLessEqual({"big-0", "big-1", "big-2", "small"}, set(listed))
        self.assertEqual(listed["small"]["state"], draft("small")["state"])
        self.assertNotIn("state_omitted", listed["small"])
        for i in range(3):
            summary = listed[f"big-{i}"]
            self.assertTrue(summary["state_omitted"])
            self.assertGreater(summary["state_bytes"], 5 * self.MB)
            self.assertEqual(
                summary["state"],
                {
                    "selectedDb": "postgres",
                    "selectedTables": ["public.people"],
                    "selectedApiType": "rest",
                    "dbConfig": {"host": "db.local", "database": "shop", "username": "ada"},
                },
            )
            self.assertEqual((summary["name"], summary["revision"]), (f"Draft big-{i}", 1))
        whole = self.sc.call("drafts.get", {"draft_id": "big-1"})
        self.assertEqual(len(whole["state"]["notes"]), 5 * self.MB)

    def test_a_list_of_many_drafts_with_the_largest_summaries_fits_a_frame(self):
        from sidecar.domain import drafts

        tables = ["t" * 300] * 80
        state = json.dumps({"selectedTables": tables, "selectedSchemas": tables, "notes": "n" * 70_000})
        rows = [
            {
                "draft_id": f"d{i}",
                "owner_sub": "local-only",
                "name": "é" * 1000,
                "state": state,
                "revision": 1,
                "base_revision": 0,
                "last_step": 1,
                "created_at": i,
                "updated_at": i,
                "deleted_at": None,
            }
            for i in range(600)
        ]
        listed = drafts._listed(rows)
        self.assertEqual(len(listed), 600)
        self.assertLess(len(json.dumps({"drafts": listed}, ensure_ascii=False).encode()), LINE_LIMIT)
        self.assertEqual(len(listed[0]["state"]["selectedTables"]), 50)
        self.assertEqual(listed[-1]["state"], {})  # past the list's limit: no summary, the body on demand
        self.assertTrue(all(d["state_omitted"] for d in listed))

    def test_a_save_beyond_the_limit_is_refused_and_the_draft_kept(self):
        self.sc.call("drafts.save", draft("kept"))
        for body in (self.big("kept", 7 * self.MB), dict(draft("kept"), name="n" * 1001)):
            with self.subTest(size=len(json.dumps(body))):
                with self.assertRaises(CallError) as refused:
                    self.sc.call("drafts.save", dict(body, revision=2, base_revision=1))
                self.assertEqual(refused.exception.code, "drafts.save_failed")
                self.assertIn("at most", refused.exception.details["reason"])
        self.assertEqual(self.sc.call("drafts.get", {"draft_id": "kept"})["revision"], 1)


class LargeAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sc = Sidecar()
        cls.addClassCleanup(cls.sc.close)

    def test_an_answer_over_the_line_limit_fails_its_own_call_only(self):
        pid = self.sc.call("status.snapshot", {})["pid"]
        # Under the limit, the echo of a request comes back whole.
        message = "x" * (LINE_LIMIT - 200)
        self.assertEqual(len(self.sc.call("echo", {"m": message})["m"]), len(message))
        # A request within the limit whose answer is not: "1E9" is written back as 1000000000.0.
        numbers = b"[" + b",".join([b"1E9"] * 1_500_000) + b"]"
        slot = self.sc.expect("req-grows")
        self.sc.write_raw(b'{"id":"req-grows","kind":"request","cmd":"echo","payload":{"m":' + numbers + b"}}\n")
        error = slot.get(timeout=WAIT_S)["error"]
        self.assertEqual(error["code"], "sidecar.answer_too_large")
        self.assertGreater(error["details"]["bytes"], LINE_LIMIT)
        self.assertEqual(error["details"]["limit"], LINE_LIMIT)
        # A stream's item over the limit comes as an error item.
        stream = self.sc.stream("streams.echo", {})
        self.assertEqual(stream.next(), ("item", {"opened": {}}))
        self.sc.write_raw(b'{"id":"' + stream.id.encode() + b'","kind":"client_frame","payload":' + numbers + b"}\n")
        kind, error = stream.next()
        self.assertEqual((kind, error["code"]), ("error", "sidecar.answer_too_large"))
        self.assertEqual(self.sc.call("status.snapshot", {})["pid"], pid)


class ServersOutliveTheSidecar(StandInCase, unittest.TestCase):
    # How long a server taken over may take to answer, shortened for the one that never does.
    sidecar_env = {"CORVANE_SERVER_START_TIMEOUT": "8"}

    def test_servers_of_a_killed_sidecar_are_taken_over_by_the_next(self):
        started = {}
        for api_type, path in (("rest", "/health"), ("graphql", "/health"), ("soap", "/health")):
            gen = self.generate(api_type, ["people"])
            started[gen["generation_id"]] = (self.start(gen, "people"), path)
        # Three that cannot come back: one ended with its keeper, one whose keeper alone was
        # killed (its server is ended, being nobody's), one stopped in its tracks that lives on
        # but does not answer (it is ended).
        doomed = self.start(self.generate("rest", ["pairs"]), "pairs")
        unkept = self.start(self.generate("soap", ["pairs"]), "pairs")
        stalled = self.start(self.generate("graphql", ["pairs"]), "pairs")
        held = {
            s["generation_id"]: listening_sockets(s["port"])
            for s in [b for b, _ in started.values()] + [doomed, unkept, stalled]
        }
        self.assertNotIn(set(), held.values())
        os.killpg(server_group(doomed), signal.SIGKILL)
        os.kill(doomed["pid"], signal.SIGKILL)
        os.kill(unkept["pid"], signal.SIGKILL)
        os.killpg(server_group(stalled), signal.SIGSTOP)

        type(self).sc.kill()
        type(self).sc = Sidecar(self.sidecar_env, data=self.sc.data)

        listed = {s["generation_id"]: s for s in self.sc.call("servers.list", {})["servers"]}
        lost = (doomed, unkept, stalled)
        self.assertEqual(set(listed), set(started) | {s["generation_id"] for s in lost})
        for gen_id, (before, path) in started.items():
            after = listed[gen_id]
            self.assertEqual((after["status"], after["port"], after["pid"]), ("running", before["port"], before["pid"]))
            self.assertEqual(http(after["port"], "GET", path)[0], 200, after)
            self.assertNotIn("stop_reason", after)
        for server, reason in (
            (doomed, "it was no longer running when the sidecar restarted"),
            (unkept, "its keeper had ended, so it was stopped when the sidecar restarted"),
            (stalled, f"it did not answer on port {stalled['port']} after the sidecar restarted"),
        ):
            shown = listed[server["generation_id"]]
            self.assertEqual((shown["status"], shown.get("stop_reason")), ("stopped", reason), shown)
            self.assertEqual(still_listening(held[server["generation_id"]]), set(), f"{reason}: still listening")

        # Taken over, they are the new sidecar's to stop; the lost one leaves the list once stopped.
        for gen_id, (before, _) in started.items():
            self.sc.call("servers.stop", {"generation_id": gen_id})
            self.assertEqual(still_listening(held[gen_id]), set())
        for server in lost:
            self.sc.call("servers.stop", {"generation_id": server["generation_id"]})
        self.assertEqual(self.sc.call("servers.list", {})["servers"], [])

    def test_a_keeper_that_hangs_is_killed_with_what_it_keeps(self):
        # A keeper stopped in its tracks never passes the request on: the stop must not end the
        # keeper alone and leave its server (or tool server) running, nobody's.
        self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
        server = self.start(self.generate("rest", ["people"]), "people")
        held = listening_sockets(server["port"])
        self.assertTrue(held)
        gen = self.generate("mcp", ["people"])
        start = dict(bundle_dir=gen["source_path"], bundle_name="people", db_password=self.db["password"])
        preview = self.sc.call("mcp.preview_start", dict(start, role=None))
        for case, keeper, stop in (
            ("preview server", server["pid"], ("servers.stop", {"generation_id": server["generation_id"]})),
            ("MCP preview", preview["pid"], ("mcp.preview_stop", {"preview_id": preview["preview_id"]})),
        ):
            with self.subTest(case):
                group = server_group({"pid": keeper})
                members = group_members(group)
                self.assertIn(group, members)
                handles = [os.pidfd_open(pid) for pid in members]
                for fd in handles:
                    self.addCleanup(os.close, fd)
                os.kill(keeper, signal.SIGSTOP)
                self.sc.call(*stop)
                self.assertFalse(alive(keeper))
                if case == "preview server":
                    self.assertEqual(still_listening(held), set())
                # Killed, each of them ends as soon as it runs again.
                for pid, fd in zip(members, handles):
                    self.assertTrue(select.select([fd], [], [], WAIT_S)[0], pid)

    def test_two_sidecars_on_one_data_folder_never_share_a_server(self):
        self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
        started = {}
        for api_type in ("rest", "grpc"):
            gen = self.generate(api_type, ["people"])
            started[gen["generation_id"]] = self.start(gen, "people")
        type(self).sc.kill()
        first = Sidecar(self.sidecar_env, data=self.sc.data)
        type(self).sc = first  # stops them at the end
        self.assertEqual(
            {s["generation_id"]: s["status"] for s in first.call("servers.list", {})["servers"]},
            dict.fromkeys(started, "running"),
        )
        # The second one finds each server held by the first: it lists none and its end stops none.
        second = Sidecar(self.sidecar_env, data=first.data)
        try:
            self.assertEqual(second.call("servers.list", {})["servers"], [])
        finally:
            second.process.stdin.close()  # as when its program quits; the data folder stays
            second.process.wait()
            second.process.stdout.close()
        for gen_id, server in started.items():
            if server["api_type"] == "grpc":
                import grpc

                with grpc.insecure_channel(f"127.0.0.1:{server['port']}") as channel:
                    grpc.channel_ready_future(channel).result(timeout=60)
            else:
                self.assertEqual(http(server["port"], "GET", "/health")[0], 200, gen_id)
            os.kill(server["pid"], 0)
        self.assertEqual(
            {s["generation_id"]: s["status"] for s in first.call("servers.list", {})["servers"]},
            dict.fromkeys(started, "running"),
        )

    def test_an_mcp_preview_outlives_the_sidecar_and_ends_with_the_next_one(self):
        self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
        gen = self.generate("mcp", ["people"])
        start = {"bundle_dir": gen["source_path"], "bundle_name": "people", "db_password": self.db["password"]}
        started = self.sc.call("mcp.preview_start", dict(start, role=None))
        preview = started["preview_id"]
        ping = {"jsonrpc": "2.0", "id": 7, "method": "ping"}
        call = {"jsonrpc": "2.0", "id": 8, "method": "tools/call", "params": {"name": "search_people"}}

        def answers(sc):
            self.assertEqual(sc.call("mcp.preview_send", {"preview_id": preview, "message": ping})["response"]["id"], 7)
            found = sc.call("mcp.preview_send", {"preview_id": preview, "message": call})["response"]["result"]
            self.assertFalse(found.get("isError"), found)

        answers(self.sc)
        type(self).sc.kill()
        type(self).sc = Sidecar(self.sidecar_env, data=self.sc.data)
        answers(self.sc)  # the same preview, taken over by the next sidecar
        os.kill(started["pid"], 0)
        with open(f"/proc/{started['pid']}/task/{started['pid']}/children", encoding="ascii") as f:
            tool_server = int(f.read().split()[0])
        # Its orderly end stops it: the keeper and the tool server are gone.
        self.sc.close()
        type(self).sc = Sidecar(self.sidecar_env)
        self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
        for pid in (started["pid"], tool_server):
            self.assertFalse(alive(pid), pid)

    def test_a_server_log_that_is_a_link_or_fifo_is_set_aside_and_begun_anew(self):
        self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
        outside = Path(tempfile.mkdtemp(prefix="corvane-outside-"))
        self.addCleanup(shutil.rmtree, outside, True)
        target = outside / "kept.txt"
        target.write_text("not a log")
        for case, put in (("symbolic link", lambda p: p.symlink_to(target)), ("FIFO", os.mkfifo)):
            with self.subTest(case):
                gen = self.generate("rest", ["people"])
                log = self.sc.data / "server_logs" / f"{gen['generation_id']}.log"
                log.parent.mkdir(exist_ok=True)
                put(log)
                try:
                    server = self.start(gen, "people")
                except CallError as e:
                    self.fail(f"{case}: {e.details}")
                self.assertEqual(http(server["port"], "GET", "/health")[0], 200)
                self.assertTrue(log.is_file() and not log.is_symlink(), case)
                self.assertEqual(len(list(log.parent.glob(f"{log.name}.damaged-*"))), 1)
                self.assertEqual(target.read_text(), "not a log")
                self.sc.call("servers.stop", {"generation_id": gen["generation_id"]})

    def test_a_server_is_adopted_only_when_it_answers_with_its_own_id(self):
        self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
        first, second = (self.start(self.generate("rest", ["people"]), "people") for _ in range(2))
        type(self).sc.kill()
        # Each entry names the other one's port: both keepers are ours, neither port answers as theirs.
        path = self.sc.data / "servers.json"
        doc = json.loads(path.read_text())
        ports = {e["generation_id"]: e["port"] for e in doc["servers"]}
        for e in doc["servers"]:
            e["port"] = ports[
                second["generation_id"] if e["generation_id"] == first["generation_id"] else first["generation_id"]
            ]
        path.write_text(json.dumps(doc))
        type(self).sc = Sidecar(self.sidecar_env, data=self.sc.data)
        listed = {s["generation_id"]: s for s in self.sc.call("servers.list", {})["servers"]}
        for server in (first, second):
            shown = listed[server["generation_id"]]
            self.assertEqual(shown["status"], "stopped", shown)
            self.assertIn("did not answer", shown["stop_reason"])
            self.assertFalse(alive(server["pid"]), "a keeper of ours that did not answer is ended")
            self.sc.call("servers.stop", {"generation_id": server["generation_id"]})

    def test_the_sidecars_orderly_end_stops_its_servers(self):
        own = Sidecar(data=None)
        try:
            own.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
            gen = own.call("gen.generate", {"api_type": "rest", "table_names": ["people"], "schemas": [self.schema]})
            server = own.call(
                "servers.start",
                {
                    "table_name": "people",
                    "api_type": "rest",
                    "generation_id": gen["generation_id"],
                    "db_config": self.db,
                },
            )
            held = listening_sockets(server["port"])
            self.assertTrue(held)
        finally:
            own.close()  # its input closes, as when the program quits
        self.assertEqual(still_listening(held), set())
        with self.assertRaises(ProcessLookupError):
            os.kill(server["pid"], 0)


if __name__ == "__main__":
    unittest.main()
