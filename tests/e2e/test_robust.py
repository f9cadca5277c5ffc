"""The program against its own broken pieces: a damaged store in its data folder, and a second
start whose first instance holds the socket without answering (or whose socket is a folder)."""
import os
import pathlib
import random
import shutil
import socket
import subprocess
import threading

from own_program import fresh_user
from pagekit import SLOW, check
from run import Context
from webdriver import Driver

NOTICE = "const n = document.querySelector('[data-testid=recovery-notice]'); return n ? n.textContent : null;"


def case_a_damaged_store_is_told_on_the_page_and_work_goes_on(ctx):
    work, env = fresh_user(ctx, "corvane-e2e-damaged-")
    store_dir = pathlib.Path(env["XDG_DATA_HOME"]) / "com.corvane.pelmora" / "sidecar"
    store_dir.mkdir(parents=True)
    (store_dir / "sidecar.sqlite3").write_bytes(random.Random(5).randbytes(32 * 1024))
    driver = Driver(work / "driver.log", env)
    try:
        own = Context(driver.session(ctx.binary), ctx.binary, env, work)
        try:
            own.session.set_script_timeout(30000)
            own.wait_bridge()
            own.session.execute(
                "localStorage.setItem('corvane_terms_acceptance',"
                " JSON.stringify({accepted_at: new Date().toISOString(), version: 1}));"
            )
            own.session.navigate(own.app_url("/"))
            own.wait_bridge()
            text = own.session.wait_for(NOTICE, attempts=SLOW)
            aside = [p for p in store_dir.iterdir() if p.name.startswith("sidecar.sqlite3.damaged-")]
            check(len(aside) == 1, f"the old store is not beside the new one: {sorted(os.listdir(store_dir))}")
            check(aside[0].read_bytes() == random.Random(5).randbytes(32 * 1024), "the old store was changed")
            check(
                "sidecar.sqlite3 could not be used" in text
                and str(aside[0]) in text
                and "Nothing could be read" in text,
                f"notice {text!r}",
            )
            draft = {"draft_id": "after-damage", "name": "After", "state": {"step": 1}, "revision": 1}
            saved = own.invoke("drafts_save", {"payload": dict(draft, base_revision=0, last_step=1)})
            check(saved["ok"] and saved["value"]["revision"] == 1, f"drafts_save {saved}")
            own.session.execute("document.querySelector('[aria-label=\"Close notice\"]').click(); return 1;")
            own.session.wait_for("return !document.querySelector('[data-testid=recovery-notice]');")
        finally:
            own.session.delete()
    finally:
        driver.close()
        shutil.rmtree(work, ignore_errors=True)


def case_a_ten_megabyte_call_from_the_page_fails_alone(ctx):
    ctx.wait_bridge()
    pid = ctx.invoke("status_snapshot")["value"]["pid"]
    # Made in the page: the whole road from there, bridge included, carries it.
    big = ctx.session.execute_async(
        """
        const done = arguments[0];
        window.__CORVANE__.invoke('ping', { message: 'x'.repeat(10000000) }).then(
          (value) => done({ ok: true, size: String(value).length }), (error) => done({ ok: false, error: String(error) }));
    """
    )
    # The sidecar reads no line longer than a frame: it refuses the request it could not read.
    check(big == {"ok": False, "error": "sidecar returned error: sidecar.frame_too_large"}, f"the large call: {big}")
    check(
        ctx.invoke("ping", {"message": "after"}) == {"ok": True, "value": '{"message":"after"}'}, "no answer after it"
    )
    check(ctx.invoke("status_snapshot")["value"]["pid"] == pid, "the sidecar was restarted")


def _holder(path, stop):
    """A listener on the instance socket that takes connections and never answers."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(8)
    held = []

    def take():
        server.settimeout(0.1)
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except (socket.timeout, OSError):
                continue

    thread = threading.Thread(target=take, daemon=True)
    thread.start()
    return server, held, thread


def case_a_second_start_gives_up_on_a_silent_first_instance(ctx):
    work, env = fresh_user(ctx, "corvane-e2e-instance-")
    folder = pathlib.Path(env["XDG_DATA_HOME"]) / "com.corvane.pelmora"
    folder.mkdir(parents=True)
    sock = folder / "instance.sock"
    stop = threading.Event()
    server, held, thread = _holder(sock, stop)
    try:
        # 10 s bounds the wait for the process to end; the program's own limit is 3 s.
        second = subprocess.run([ctx.binary], env=env, timeout=10, capture_output=True)
        err = second.stderr.decode(errors="replace")
        check(second.returncode == 1, f"exit {second.returncode}: {err[-500:]}")
        check(f"process {os.getpid()} holds {sock} but did not answer within 3 s" in err, f"stderr {err[-500:]}")
    finally:
        stop.set()
        thread.join()
        for s in held + [server]:
            s.close()
    sock.unlink()

    # A folder where the socket should be: reported with what to do, and left in place.
    sock.mkdir()
    try:
        second = subprocess.run([ctx.binary], env=env, timeout=10, capture_output=True)
        err = second.stderr.decode(errors="replace")
        check(second.returncode == 1, f"exit {second.returncode}: {err[-500:]}")
        check(f"{sock} should be the running instance's socket but is a folder; move it away" in err, f"stderr {err}")
        check(sock.is_dir(), "the folder was removed")
    finally:
        shutil.rmtree(work, ignore_errors=True)
