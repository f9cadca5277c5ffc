"""What a new user meets first, each in a program of its own: a sidecar that cannot start, a cloud
that never answers a sign-out, and a download that goes where the save dialog says."""
import contextlib
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time

from own_program import fresh_user
from test_page import (
    CLICK_BUTTON,
    HAS_TEXT,
    SIGN_IN_CHOICE,
    TERMS_LINE,
    check,
    click,
    make_token,
    paste_token,
    wait_text,
)
from webdriver import Driver

FRAME = "return !!document.querySelector('[data-testid=app-frame]');"
GATE = "return !!document.querySelector('[data-testid=signin-gate]');"
FAILURE_TITLE = "return (document.querySelector('[data-testid=sidecar-failure] h1') || {}).textContent || null;"
FAILURE_IS = "return (document.querySelector('[data-testid=sidecar-failure] h1') || {}).textContent === arguments[0];"
OPEN_USER_MENU = """
document.querySelector('[aria-label="User menu"]').dispatchEvent(
  new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
"""
CLICK_SIGN_OUT = """
const item = [...document.querySelectorAll('[role=menuitem]')].find((e) => e.textContent.trim() === 'Sign out');
if (!item) return false;
item.click();
return true;
"""


@contextlib.contextmanager
def own_program(ctx, prefix, binary=None, extra_env=None):
    work, env = fresh_user(ctx, prefix)
    env.update(extra_env or {})
    driver = Driver(work / "driver.log", env)
    session = None
    try:
        session = driver.session(str(binary or ctx.binary))
        session.set_script_timeout(30000)
        session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")
        yield session, work
    finally:
        if session is not None:
            try:
                session.delete()
            except Exception:  # noqa: BLE001 - the program may be gone already
                pass
        driver.close()


def accept_terms(session):
    wait_text(session, TERMS_LINE)
    click(session, "I accept")


class HoldingServer:
    """Accepts connections on 127.0.0.1 and never answers them, as a cloud that hangs does."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.accepted.set()

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()
        self.thread.join(5)


def case_sign_out_changes_the_screen_while_the_cloud_holds_the_revocation(ctx):
    cloud = HoldingServer()
    try:
        # The program reaches the cloud through this proxy, which takes the connection and holds it.
        proxy = {
            "https_proxy": f"http://127.0.0.1:{cloud.port}",
            "HTTPS_PROXY": f"http://127.0.0.1:{cloud.port}",
            "no_proxy": "",
            "NO_PROXY": "",
        }
        with own_program(ctx, "corvane-e2e-signout-", extra_env=proxy) as (session, _work):
            accept_terms(session)
            wait_text(session, SIGN_IN_CHOICE)
            paste_token(
                session, make_token(sub="u", email="hold@example.com", jti="J-hold", exp=int(time.time()) + 86400)
            )
            check(session.wait_for(FRAME), "no frame after signing in")
            session.execute(OPEN_USER_MENU)
            check(session.wait_for(CLICK_SIGN_OUT), "no Sign out item")
            check(cloud.accepted.wait(30), "the revocation never reached the cloud")
            # The revocation is still waiting on the cloud, and the gate is already there.
            check(session.execute(GATE), "the sign-in gate waits for the cloud's answer")
            check(session.execute(HAS_TEXT, SIGN_IN_CHOICE), "the gate does not offer the sign-in choices")
    finally:
        cloud.close()


def program_copy(ctx, work, interpreter):
    """The program in a folder of its own whose sidecar cannot start: no interpreter, or one whose
    sidecar module fails at import."""
    root = work / "install"
    sidecar = root / "build-resources" / "sidecar"
    sidecar.mkdir(parents=True)
    (sidecar / "__init__.py").write_text("")
    (sidecar / "__main__.py").write_text(
        "import sys\nprint('Traceback (most recent call last):', file=sys.stderr)\n"
        "print(\"ModuleNotFoundError: No module named 'psycopg2'\", file=sys.stderr)\nsys.exit(1)\n"
    )
    if interpreter:
        (root / "build-resources" / "python" / "bin").mkdir(parents=True)
        os.symlink("/usr/bin/python3", root / "build-resources" / "python" / "bin" / "python3")
    binary = root / "corvane_pelmora"
    try:
        os.link(ctx.binary, binary)  # a name of its own, so the program looks for resources here
    except OSError:
        shutil.copy2(ctx.binary, binary)
    return binary


def case_a_sidecar_that_cannot_start_shows_the_failure_screen_with_retry(ctx):
    cases = [
        (False, "The background service could not be started", "No such file or directory (os error 2)"),
        (True, "The background service stopped unexpectedly", "ModuleNotFoundError: No module named 'psycopg2'"),
    ]
    for interpreter, title, detail in cases:
        work, _ = fresh_user(ctx, "corvane-e2e-nosidecar-")
        binary = program_copy(ctx, work, interpreter)
        try:
            check_failure_screen(ctx, binary, interpreter, title, detail)
        finally:
            shutil.rmtree(work / "install", ignore_errors=True)


def check_failure_screen(ctx, binary, interpreter, title, detail):
    with own_program(ctx, "corvane-e2e-failing-", binary=binary) as (session, _work):
        accept_terms(session)
        # Reports of failed starts come with the supervisor's back-off (1, 2, 4, 8 s).
        check(
            session.wait_for(FAILURE_IS, title, attempts=800),
            f"no failure screen titled {title!r}: {session.execute(FAILURE_TITLE)}",
        )
        check(session.execute(HAS_TEXT, detail), f"the failure screen does not say {detail!r}")
        check(session.execute(HAS_TEXT, "Quit"), "no Quit on the failure screen")
        shots = os.environ.get("CORVANE_E2E_SHOTS")
        if shots:
            session.screenshot(f"{shots}/sidecar-failure-{int(interpreter)}.png")
        check(session.execute(CLICK_BUTTON, "Retry"), "no Retry button")
        # Retry waits again; the sidecar still cannot start, so the screen comes back once the next
        # start fails, which the back-off may put up to 30 s away.
        check(session.wait_for(FAILURE_IS, title, attempts=1600), "the failure screen did not come back after Retry")


SAVE_DIALOG = "^Save File$"


def find_window(name, seconds):
    """The first window whose name matches, waited for. A search that meets a window going away
    while it walks the tree (the case before may leave one closing) ends with an X error and no
    result; it is asked again until the bound."""
    deadline = time.monotonic() + seconds
    errors = ""
    while (left := deadline - time.monotonic()) > 0:
        try:
            found = subprocess.run(
                ["xdotool", "search", "--sync", "--name", name], capture_output=True, text=True, timeout=left
            )
        except subprocess.TimeoutExpired:
            break
        if found.stdout.split():
            return found.stdout.split()[0]
        errors = found.stderr.strip()
        time.sleep(0.1)
    if errors:
        print(f"  xdotool: {errors}")
    return None


def wait_saved(target, polls):
    """The file appears when the download ends; waits for it, with a bound."""
    for _ in range(polls):
        if target.exists() and target.read_text(errors="replace") == '{"code":"db.unreachable"}':
            return
        time.sleep(0.05)


def case_download_goes_where_the_save_dialog_says(ctx):
    if not shutil.which("xdotool"):
        raise AssertionError("xdotool is needed to answer the save dialog")
    target = pathlib.Path(ctx.workdir) / "saved" / "report.json"
    target.parent.mkdir(exist_ok=True)
    ctx.session.execute(
        """
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob(['{"code":"db.unreachable"}'], { type: 'application/json' }));
        a.download = 'error-db.unreachable-1.json';
        document.body.appendChild(a);
        a.click();
        a.remove();
        // As the page does: the address is released at once, before the dialog has answered.
        URL.revokeObjectURL(a.href);
    """
    )
    window = find_window(SAVE_DIALOG, 60)
    check(window, "no save dialog")
    name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True).stdout.strip()
    check(name == "Save File", f"dialog {name!r}")
    # Keystrokes sent while a loaded machine has not yet given the dialog's field the focus can be
    # lost; while the dialog stays open and nothing was saved, the name is typed again (three times
    # at most).
    for _ in range(3):
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
        subprocess.run(["xdotool", "key", "--window", window, "ctrl+a"], check=True, timeout=30)
        subprocess.run(["xdotool", "type", "--window", window, "--delay", "10", str(target)], check=True, timeout=60)
        subprocess.run(["xdotool", "key", "--window", window, "Return"], check=True, timeout=30)
        wait_saved(target, 200)
        open_dialogs = subprocess.run(["xdotool", "search", "--name", SAVE_DIALOG], capture_output=True, text=True)
        if target.exists() or window not in open_dialogs.stdout.split():
            break
    wait_saved(target, 600)
    check(target.exists(), "nothing saved where the dialog said")
    check(target.read_text() == '{"code":"db.unreachable"}', f"saved {target.read_text()!r}")
    home = pathlib.Path(ctx.env["HOME"])
    stray = [p for p in home.rglob("error-db.unreachable-1*")]
    check(not stray, f"a copy landed in the home folder: {stray}")
