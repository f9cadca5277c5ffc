"""Pickup links and the terms item, in the real program with the stand-in sidecar."""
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

from run import INVOKE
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
    """A loopback HTTP server that serves one zipped bundle at any path."""

    def __enter__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _BundleSite)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return f"http://127.0.0.1:{self.server.server_address[1]}/bundle.zip"

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def _consume_until_payload(session, attempts=200):
    """Asks for the pending pickup until one is there (bounded, not a timing check)."""
    for _ in range(attempts):
        r = session.execute_async(INVOKE, "deep_link_consume_pending", {})
        check(r["ok"], f"deep_link_consume_pending failed: {r}")
        if r["value"] is not None:
            return r["value"]
        time.sleep(0.05)
    raise AssertionError("no pickup became pending")


def _check_payload(payload, gen_id):
    check(list(payload)[:5] == FIELDS or sorted(payload) == sorted(FIELDS + ["db_hint"]), f"members {list(payload)}")
    check(payload["generation_id"] == gen_id, f"payload {payload}")
    check(payload["table_name"] == "orders" and payload["api_type"] == "rest", f"payload {payload}")
    check(pathlib.Path(payload["pickup_dir"], "main.py").is_file(), f"bundle not unpacked: {payload}")
    # Only the link's non-empty hints travel; nothing else of the link does.
    check(payload.get("db_hint") == {"dbKind": "postgres"}, f"hints {payload.get('db_hint')}")


def case_pickup_link_from_second_process_is_emitted_and_pending(ctx):
    ctx.session.execute_async("""
        const done = arguments[0];
        window.__e2ePickups = [];
        window.__CORVANE__.listen('deep-link-pickup', (p) => window.__e2ePickups.push(p)).then(() => done());
    """)
    with bundle_site() as url:
        link = f"corvane://run?downloadUrl={url}&generationId=e2e-gen-1&type=rest&dbKind=postgres&dbHost=&other=x"
        second = subprocess.run([ctx.binary, link], env=ctx.env, timeout=60, capture_output=True)
        check(second.returncode == 0, f"second process exited with {second.returncode}: {second.stderr[-2000:]}")
        events = ctx.session.wait_for("return window.__e2ePickups.length ? window.__e2ePickups : null;", attempts=600)
    check(len(events) == 1, f"events {events}")
    _check_payload(events[0], "e2e-gen-1")
    # The event leaves the payload pending; the page's call takes it once.
    pending = ctx.invoke("deep_link_consume_pending")
    check(pending["ok"] and pending["value"] == events[0], f"pending {pending}")
    again = ctx.invoke("deep_link_consume_pending")
    check(again == {"ok": True, "value": None}, f"second take {again}")


def _own_user(workdir):
    """An environment of a user of its own, so the program is a first instance."""
    env = dict(os.environ)
    for var, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CACHE_HOME", "cache")):
        (workdir / sub).mkdir(mode=0o700)
        env[var] = str(workdir / sub)
    return env


def _window_of(marker):
    """The X window of the program whose environment holds `marker`."""
    found = subprocess.run(["xdotool", "search", "--name", "^Corvane Pelmora$"], capture_output=True, text=True)
    for wid in found.stdout.split():
        pid = subprocess.run(["xdotool", "getwindowpid", wid], capture_output=True, text=True).stdout.strip()
        try:
            if marker.encode() in pathlib.Path(f"/proc/{pid}/environ").read_bytes():
                return wid
        except (OSError, ValueError):
            continue
    return None


def case_launch_link_is_kept_and_terms_item_opens_the_terms_page(ctx):
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="corvane-e2e-launch-"))
    env = _own_user(workdir)
    opener_out = workdir / "opened.txt"
    opener = workdir / "record_opener.sh"
    shutil.copy(pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "record_opener.sh", opener)
    opener.chmod(0o700)
    env["CORVANE_OPENER"] = str(opener)
    env["OPENER_OUT"] = str(opener_out)
    driver = Driver(workdir / "driver.log", env)
    try:
        with bundle_site() as url:
            link = f"corvane://run?downloadUrl={url}&generationId=e2e-launch&dbKind=postgres"
            session = driver.session(ctx.binary, [link])
            try:
                session.set_script_timeout(30000)
                session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")
                # The link handed over at launch arrives after setup and waits for the page.
                _check_payload(_consume_until_payload(session), "e2e-launch")

                # Help > Terms && Conditions, by keyboard: F10 opens the first menu, Left wraps to
                # Help (the last), Down selects its item.
                if shutil.which("xdotool"):
                    wid = None
                    for _ in range(100):
                        wid = _window_of(str(opener_out))
                        if wid:
                            break
                        time.sleep(0.05)
                    check(wid, "no window of the launched program")
                    subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
                    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
                    for key in ("F10", "Left", "Down", "Return"):
                        subprocess.run(["xdotool", "key", key], check=True)
                        time.sleep(0.2)  # lets the menu open before the next key
                    for _ in range(200):
                        if opener_out.exists() and opener_out.read_text():
                            break
                        time.sleep(0.05)
                    opened = opener_out.read_text() if opener_out.exists() else ""
                    check(opened.startswith("1\nhttps://") and opened.endswith("/terms"), f"opened {opened!r}")
            finally:
                session.delete()
    finally:
        driver.close()
        shutil.rmtree(workdir, ignore_errors=True)
