"""The next sidecar's take-over of servers.json when the file was tampered with: one keeper named
by two entries, a lock file that is no file of ours, and a file full of stopped entries. One
process is held by one entry, a refused entry is listed stopped with its reason (its server ended
only when it is proven ours), and the list stays small whatever the file holds."""

import hashlib
import json
import os
import select
import shutil
import tempfile
import unittest
from pathlib import Path

from sidecar_client import WAIT_S, Sidecar, StandInCase, full_state_file, http, listening_sockets, still_listening

STATE = "servers.json"


def lock_of(key_hash):
    """The lock file of a kept process, named by the key its entry holds the hash of."""
    return hashlib.sha256(f"process:{key_hash}".encode()).hexdigest()[:32] + ".lock"


class TamperedState(StandInCase, unittest.TestCase):
    sidecar_env = {"CORVANE_SERVER_START_TIMEOUT": "8"}

    def restart_with(self, change):
        """Kills the sidecar (its servers live on), lets `change(doc, data)` edit servers.json and
        starts the next sidecar on the same data folder; its servers.list answer."""
        type(self).sc.kill()
        path = self.sc.data / STATE
        doc = json.loads(path.read_text())
        change(doc, self.sc.data)
        path.write_text(json.dumps(doc))
        type(self).sc = Sidecar(self.sidecar_env, data=self.sc.data)
        self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
        return self.sc.call("servers.list", {})

    def test_one_keeper_named_under_two_ids_is_held_by_one_entry(self):
        first = self.start(self.generate("rest", ["people"]), "people")
        other = self.generate("rest", ["pairs"])  # a bundle of ours for the copy to name

        def copy(doc, data):
            [entry] = doc["servers"]
            doc["servers"].append(
                dict(
                    entry,
                    generation_id=other["generation_id"],
                    folder=str(Path(entry["folder"]).parent / other["generation_id"]),
                )
            )

        listed = {s["generation_id"]: s for s in self.restart_with(copy)["servers"]}
        shown = {g: (s["status"], s.get("stop_reason")) for g, s in listed.items()}
        running = [g for g, (status, _) in shown.items() if status == "running"]
        self.assertEqual(len(running), 1, shown)
        [twice] = set(shown) - set(running)
        self.assertEqual(
            shown[twice], ("stopped", "another entry of the list holds its process, so it was left to that one")
        )
        # Stopping the entry that was refused leaves the server running; stopping the other ends it.
        held = listening_sockets(first["port"])
        self.sc.call("servers.stop", {"generation_id": twice})
        self.assertEqual(http(first["port"], "GET", "/health")[0], 200)
        self.sc.call("servers.stop", {"generation_id": running[0]})
        self.assertEqual(still_listening(held), set())

    def test_a_lock_that_is_no_file_of_ours_is_refused_and_its_server_ended(self):
        outside = Path(tempfile.mkdtemp(prefix="corvane-outside-"))
        self.addCleanup(shutil.rmtree, outside, True)
        target = outside / "kept.txt"
        target.write_text("not a lock")
        for case, put, reason in (
            ("symbolic link", lambda p: p.symlink_to(target), "it is a symbolic link"),
            ("FIFO", os.mkfifo, "it is not a regular file"),
            ("folder", os.mkdir, "it is not a regular file"),
        ):
            with self.subTest(case):
                server = self.start(self.generate("rest", ["people"]), "people")
                held = listening_sockets(server["port"])
                keeper = os.pidfd_open(server["pid"])
                self.addCleanup(os.close, keeper)

                names = {}

                def replace_lock(doc, data):
                    [entry] = [e for e in doc["servers"] if e["generation_id"] == server["generation_id"]]
                    names["lock"] = lock_of(entry["key_hash"])
                    lock = data / "server_locks" / names["lock"]
                    lock.unlink()  # the lock file the killed sidecar held
                    put(lock)

                listed = self.restart_with(replace_lock)["servers"]
                [shown] = [s for s in listed if s["generation_id"] == server["generation_id"]]
                self.assertEqual(
                    (shown["status"], shown["stop_reason"]),
                    (
                        "stopped",
                        f"its lock file server_locks/{names['lock']} could not be used ({reason}), "
                        "so it was stopped when the sidecar restarted",
                    ),
                )
                # Proven ours, it was ended rather than left running unlisted.
                self.assertTrue(select.select([keeper], [], [], WAIT_S)[0], "its keeper still runs")
                self.assertEqual(still_listening(held), set())
                self.assertEqual(target.read_text(), "not a lock")
                self.sc.call("servers.stop", {"generation_id": server["generation_id"]})
                self.assertEqual(self.sc.call("servers.list", {})["servers"], [])

    def test_a_damaged_lock_folder_is_set_aside_and_made_anew_inside_the_data_folder(self):
        outside = Path(tempfile.mkdtemp(prefix="corvane-outside-"))
        self.addCleanup(shutil.rmtree, outside, True)
        folder = self.sc.data / "server_locks"
        for case, put, reason in (
            ("file", lambda p: p.write_text("not a folder"), "it is not a folder"),
            ("dangling link", lambda p: p.symlink_to(outside / "gone"), "it is a symbolic link"),
            ("link to a folder outside", lambda p: p.symlink_to(outside), "it is a symbolic link"),
        ):
            with self.subTest(case):
                type(self).sc.kill()  # its locks go with it; its servers live on and are adopted again
                shutil.rmtree(folder, ignore_errors=True)
                put(folder)
                type(self).sc = Sidecar(self.sidecar_env, data=self.sc.data)
                self.sc.call("db.connect", {"database_type": "postgres", "connection_params": self.db})
                server = self.start(self.generate("rest", ["people"]), "people")
                self.assertEqual(http(server["port"], "GET", "/health")[0], 200)
                self.assertTrue(folder.is_dir() and not folder.is_symlink())
                self.assertEqual(os.listdir(outside), [])
                notices = [n for n in self.sc.call("status.snapshot", {})["notices"] if n["file"] == str(folder)]
                self.assertIn(reason, notices[-1]["reason"])
                aside = Path(notices[-1]["moved_to"])
                self.assertEqual(aside.parent, self.sc.data)
                self.assertTrue(os.path.lexists(aside) and aside.name.startswith("server_locks.damaged-"))
                self.sc.call("servers.stop", {"generation_id": server["generation_id"]})


class FullStateFile(unittest.TestCase):
    def test_a_full_file_of_stopped_entries_gives_a_short_list(self):
        data = Path(tempfile.mkdtemp(prefix="corvane-full-"))
        entries = full_state_file(data)
        self.assertLessEqual((data / STATE).stat().st_size, 1024 * 1024)
        sc = Sidecar(data=data)
        self.addCleanup(sc.close)
        answer = sc.call("servers.list", {})
        # The newest listed, the rest counted with why: a short answer, whatever the file held.
        newest = {e["generation_id"] for e in entries[-20:]}
        self.assertEqual({s["generation_id"] for s in answer["servers"]}, newest)
        gone = "it was no longer running when the sidecar restarted"
        self.assertEqual(
            answer["unlisted"], {"count": len(entries) - 20, "reasons": [{"reason": gone, "count": len(entries) - 20}]}
        )
        self.assertLess(len(json.dumps(answer)), 64 * 1024)
        # What is saved for the next run holds only servers that run.
        self.assertEqual(json.loads((data / STATE).read_text())["servers"], [])


if __name__ == "__main__":
    unittest.main()
