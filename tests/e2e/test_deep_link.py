"""Pickup links in the real program with the stand-in sidecar."""
import http.server
import io
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time
import zipfile

from own_program import user_folders
from run import INVOKE, STAND_IN_ENV
from webdriver import Driver

FIELDS = ["generation_id", "api_type", "table_name", "artifact_path", "pickup_dir"]


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def _bundle():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        z.writestr("manifest.json", json.dumps({"bundle_name": "orders_api", "tables": ["orders"], "api_type": "rest"}))
        z.writestr("main.py", "print('hello')\n")
    return data.getvalue()


class _BundleSite(http.server.BaseHTTPRequestHandler):
    BODY = _bundle()

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(len(self.BODY)))
        self.end_headers()
        self.wfile.write(self.BODY)

    def log_message(self, *args):
        pass


class bundle_site:
    """A loopback HTTP server that serves one zipped bundle (a small one unless given) at any path."""

    def __init__(self, body=None):
        self.handler = _BundleSite if body is None else type("Site", (_BundleSite,), {"BODY": body})

    def __enter__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self.handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return f"http://127.0.0.1:{self.server.server_address[1]}/bundle.zip"

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def _taken_pickup(session, gen_id, attempts=400):
    """The pickup as the program handed it out: taken by this call, or already by the page, which
    then shows the cloud-pickup view with the payload as its navigation state (bounded polling)."""
    for _ in range(attempts):
        r = session.execute_async(INVOKE, "deep_link_consume_pending", {})
        check(r["ok"], f"deep_link_consume_pending failed: {r}")
        if r["value"] is not None:
            return r["value"]
        shown = session.execute(
            """
            return location.pathname === '/cloud-pickup/' + arguments[0] && history.state ? history.state.usr : null;
        """,
            gen_id,
        )
        if shown:
            return shown
        time.sleep(0.05)
    raise AssertionError("the pickup was neither pending nor shown")


def _check_payload(payload, gen_id):
    check(list(payload)[:5] == FIELDS or sorted(payload) == sorted(FIELDS + ["db_hint"]), f"members {list(payload)}")
    check(payload["generation_id"] == gen_id, f"payload {payload}")
    check(payload["table_name"] == "orders" and payload["api_type"] == "rest", f"payload {payload}")
    check(pathlib.Path(payload["pickup_dir"], "main.py").is_file(), f"bundle not unpacked: {payload}")
    # Only the link's non-empty hints travel; nothing else of the link does.
    check(payload.get("db_hint") == {"dbKind": "postgres"}, f"hints {payload.get('db_hint')}")


def case_pickup_link_from_second_process_is_emitted_and_pending(ctx):
    ctx.session.execute_async(
        """
        const done = arguments[0];
        window.__e2ePickups = [];
        window.__CORVANE__.listen('deep-link-pickup', (p) => window.__e2ePickups.push(p)).then(() => done());
    """
    )
    with bundle_site() as url:
        link = f"corvane://run?downloadUrl={url}&generationId=e2e-gen-1&type=rest&dbKind=postgres&dbHost=&other=x"
        second = subprocess.run([ctx.binary, link], env=ctx.env, timeout=60, capture_output=True)
        check(second.returncode == 0, f"second process exited with {second.returncode}: {second.stderr[-2000:]}")
        events = ctx.session.wait_for("return window.__e2ePickups.length ? window.__e2ePickups : null;", attempts=600)
    check(len(events) == 1, f"events {events}")
    _check_payload(events[0], "e2e-gen-1")
    # The event leaves the payload pending until it is taken once (here, or by the page itself).
    check(_taken_pickup(ctx.session, "e2e-gen-1") == events[0], "the pending pickup differs from the event")
    again = ctx.invoke("deep_link_consume_pending")
    check(again == {"ok": True, "value": None}, f"second take {again}")


def _shown(session, text):
    """Waits until the window's text holds `text` (a toast the page raised)."""
    return session.wait_for("return document.body.innerText.includes(arguments[0]);", text, attempts=600)


def case_refused_link_from_second_process_is_shown(ctx):
    # The running program reads these links and refuses them: the window says why, and so does
    # the second process (for a caller that reads its output).
    for link, reason in (
        ("corvane://RUN?downloadUrl=x", "unknown command: RUN"),
        ("corvane://run?generationId=e2e-no-url", "missing required parameter: downloadUrl"),
    ):
        second = subprocess.run([ctx.binary, link], env=ctx.env, timeout=60, capture_output=True)
        check(second.returncode == 1, f"{link}: second process exited with {second.returncode}")
        check(reason in second.stderr.decode(errors="replace"), f"{link}: stderr {second.stderr[-2000:]}")
        _shown(ctx.session, reason)
        check(_shown(ctx.session, "Link refused"), "no refusal title")


def _own_user(workdir):
    """An environment of a user of its own, so the program is a first instance."""
    env = dict(os.environ, **STAND_IN_ENV)
    user_folders(workdir, env)
    return env


def case_launch_link_refused_while_starting_is_shown(ctx):
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="corvane-e2e-launch-"))
    driver = Driver(workdir / "driver.log", _own_user(workdir))
    try:
        session = driver.session(ctx.binary, ["corvane://RUN?downloadUrl=x"])
        try:
            session.set_script_timeout(30000)
            session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")
            # Refused before the page listened: it waited in the program for the page to ask.
            _shown(session, "corvane://RUN: unknown command: RUN")
        finally:
            session.delete()
    finally:
        driver.close()
        shutil.rmtree(workdir, ignore_errors=True)


def case_launch_link_is_kept_until_the_page_takes_it(ctx):
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="corvane-e2e-launch-"))
    driver = Driver(workdir / "driver.log", _own_user(workdir))
    try:
        with bundle_site() as url:
            link = f"corvane://run?downloadUrl={url}&generationId=e2e-launch&dbKind=postgres"
            session = driver.session(ctx.binary, [link])
            try:
                session.set_script_timeout(30000)
                session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")
                # The link given at launch arrives after setup and waits for the page.
                _check_payload(_taken_pickup(session, "e2e-launch"), "e2e-launch")
            finally:
                session.delete()
    finally:
        driver.close()
        shutil.rmtree(workdir, ignore_errors=True)
