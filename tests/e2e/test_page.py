"""The page's gates in the real program: terms on first start, then sign-in, and quitting."""
import base64
import json
import time

from own_program import exit_recording_wrapper, fresh_user
from pagekit import HAS_TEXT, check
from webdriver import Driver, WebDriverError

FIND_BUTTON = (
    "return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]) || null;"
)
CLICK_BUTTON = """
const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
if (!b) return false;
b.click();
return true;
"""
TERMS_LINE = "Please review and accept before continuing."
SIGN_IN_CHOICE = "Use device code"


def wait_text(session, text):
    session.wait_for(HAS_TEXT, text)


def click(session, label):
    check(session.wait_for(CLICK_BUTTON, label), f"no button {label!r}")


def stored_acceptance(session):
    return session.execute("return localStorage.getItem('corvane_terms_acceptance');")


def case_first_start_shows_the_terms_gate(ctx):
    ctx.wait_bridge()
    # The keyring outlives a run; start signed out.
    ctx.invoke("auth_clear_token")
    wait_text(ctx.session, TERMS_LINE)
    check(ctx.session.execute(FIND_BUTTON, "I accept") is not None, "no I accept button")
    check(ctx.session.execute(FIND_BUTTON, "Decline & quit") is not None, "no Decline & quit button")
    check(stored_acceptance(ctx.session) is None, "acceptance stored before accepting")
    check(not ctx.session.execute(HAS_TEXT, SIGN_IN_CHOICE), "sign-in gate shown before the terms")


def case_accepting_shows_the_sign_in_gate(ctx):
    click(ctx.session, "I accept")
    # The stand-in sidecar reports no session, so the frame shows the sign-in gate.
    wait_text(ctx.session, SIGN_IN_CHOICE)
    record = json.loads(stored_acceptance(ctx.session))
    check(list(record) == ["accepted_at", "version"] and record["version"] == 1, f"stored record {record}")
    check(not ctx.session.execute(HAS_TEXT, TERMS_LINE), "terms gate still shown")


def case_reload_keeps_the_acceptance(ctx):
    ctx.session.navigate(ctx.app_url("/"))
    ctx.wait_bridge()
    wait_text(ctx.session, SIGN_IN_CHOICE)
    check(not ctx.session.execute(HAS_TEXT, TERMS_LINE), "terms gate shown again after a reload")


SET_TEXTAREA = """
const t = document.querySelector('textarea');
if (!t) return false;
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, arguments[0]);
t.dispatchEvent(new Event('input', { bubbles: true }));
return true;
"""


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


# Notes whether the first status read after the token was stored was asked for before any other
# task ran, that is by the sign-in itself and not by the frame's 15-second poll.
WATCH_STORE_THEN_READ = """
const w = window.__e2eStore = { id: null, stored: false, sameTask: false, read: null };
document.addEventListener('corvane:call', (e) => {
  const m = JSON.parse(e.detail);
  if (m.cmd === 'auth_store_token') w.id = m.id;
  if (m.cmd === 'status_snapshot' && w.stored && w.read === null) w.read = w.sameTask;
});
document.addEventListener('corvane:reply', (e) => {
  const m = JSON.parse(e.detail);
  if (m.id !== w.id || !m.ok) return;
  w.stored = true;
  w.sameTask = true;
  setTimeout(() => { w.sameTask = false; }, 0);
});
"""


def make_token(**claims):
    return ".".join([b64url(b'{"alg":"HS256"}'), b64url(json.dumps(claims).encode()), "sig"])


def paste_token(session, token):
    click(session, "Use auth token")
    check(session.wait_for(SET_TEXTAREA, token), "no token field")
    focused = session.execute("return document.activeElement && document.activeElement.tagName;")
    check(focused == "TEXTAREA", f"the token field is not focused when its form opens: {focused}")
    click(session, "Sign in with token")


def case_pasted_token_signs_in_and_shows_the_frame(ctx):
    claims = {"sub": "e2e-user", "email": "e2e@example.com", "exp": int(time.time()) + 30 * 86400}
    token = make_token(**claims)
    ctx.session.execute(WATCH_STORE_THEN_READ)
    paste_token(ctx.session, token)
    ctx.session.wait_for("return !!document.querySelector('[data-testid=app-frame]');")
    read = ctx.session.execute("return window.__e2eStore.read;")
    check(read is True, f"the session was not read as soon as the token was stored ({read})")
    avatar = ctx.session.execute("return document.querySelector('[aria-label=\"User menu\"]').textContent;")
    snapshot = ctx.invoke("status_snapshot")
    check(avatar == "E", f"avatar {avatar!r}, snapshot {snapshot}")
    stored = ctx.invoke("auth_get_token")
    check(stored["ok"] and json.loads(stored["value"]) == {"jwt": token, "exp": claims["exp"]}, f"stored {stored}")


def case_sign_out_shows_the_gate_and_leaves_no_token(ctx):
    ctx.session.execute(
        """
        document.querySelector('[aria-label="User menu"]').dispatchEvent(
          new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    """
    )
    found = ctx.session.wait_for(
        """
        const item = [...document.querySelectorAll('[role=menuitem]')].find((e) => e.textContent.trim() === 'Sign out');
        if (!item) return false;
        item.click();
        return true;
    """
    )
    check(found, "no Sign out item")
    wait_text(ctx.session, SIGN_IN_CHOICE)
    # The gate shows before the token is cleared: wait for the clearing, with a bound.
    stored = None
    for _ in range(200):
        stored = ctx.invoke("auth_get_token")
        if stored == {"ok": True, "value": None}:
            break
        time.sleep(0.05)
    check(stored == {"ok": True, "value": None}, f"token left after sign-out: {stored}")


def case_decline_and_quit_ends_the_program_with_code_0(ctx):
    # A program of its own, so the shared one keeps running for the other cases.
    work, env = fresh_user(ctx, "corvane-e2e-quit-")
    wrapper, exit_file = exit_recording_wrapper(work, env, ctx.binary)

    driver = Driver(work / "driver.log", env)
    try:
        session = driver.session(str(wrapper))
        session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;")
        wait_text(session, TERMS_LINE)
        try:
            session.execute(CLICK_BUTTON, "Decline & quit")
        except WebDriverError:
            pass  # the program may end before the driver hears back
        # Bounded wait for the program to end (not a timing check).
        for _ in range(600):
            if exit_file.exists() and exit_file.read_text().strip():
                break
            time.sleep(0.05)
        check(exit_file.exists(), "the program did not end after Decline & quit")
        code = exit_file.read_text().strip()
        check(code == "0", f"exit code {code}")
    finally:
        driver.close()
