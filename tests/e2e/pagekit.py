"""What the real-window cases share: checks, command calls, screenshots, the signed-in frame, the
test command's PostgreSQL and pointer drags."""
import base64
import json
import os
import pathlib
import time

SLOW = 1200  # polls of 50 ms: pages that load a large module or wait for a server


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def ok(ctx, cmd, args=None):
    """The value of a command that must succeed."""
    reply = ctx.invoke(cmd, args or {})
    check(reply["ok"], f"{cmd}: {reply}")
    return reply["value"]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def shot(ctx, name):
    """A screenshot for a person to look at, in CORVANE_E2E_SHOTS (else the run's work folder)."""
    # Two animation frames: what the page just rendered is painted.
    ctx.session.execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));"
    )
    folder = pathlib.Path(os.environ.get("CORVANE_E2E_SHOTS") or ctx.workdir)
    path = folder / f"{name}.png"
    path.write_bytes(base64.b64decode(ctx.session.screenshot()))
    print(f"  screenshot {path}")


def signed_in_page(ctx, path):
    """The frame on a page, past both gates: terms accepted and a stored session token."""
    ctx.wait_bridge()
    ctx.session.execute(
        "localStorage.setItem('corvane_terms_acceptance', JSON.stringify({accepted_at: new Date().toISOString(), version: 1}));"
    )
    claims = {"sub": "e2e-user", "email": "e2e@example.com", "exp": int(time.time()) + 30 * 86400}
    token = ".".join([b64url(b'{"alg":"HS256"}'), b64url(json.dumps(claims).encode()), "sig"])
    ok(ctx, "auth_store_token", {"jwt": json.dumps({"jwt": token, "exp": claims["exp"]})})
    ctx.session.navigate(ctx.app_url(path))
    ctx.wait_bridge()
    try:
        ctx.session.wait_for("return !!document.querySelector('[data-testid=app-frame]');", attempts=SLOW)
    except AssertionError:
        body = ctx.session.execute("return document.body.innerText;")
        raise AssertionError(f"no frame: {body[:300]!r}, snapshot {ctx.invoke('status_snapshot')}") from None


def db_config():
    """The test command's PostgreSQL as the page's connection parameters."""
    env = os.environ
    if "CORVANE_TEST_PG_HOST" not in env:
        raise AssertionError("the test command's PostgreSQL is not running (CORVANE_TEST_PG_HOST unset)")
    return {
        "host": env["CORVANE_TEST_PG_HOST"],
        "port": env["CORVANE_TEST_PG_PORT"],
        "database": env["CORVANE_TEST_PG_DB"],
        "username": env["CORVANE_TEST_PG_USER"],
        "password": env["CORVANE_TEST_PG_PASSWORD"],
        "sslmode": "disable",
    }


# ---- the page's text and controls, as every case reads and presses them ----------------------

HAS_TEXT = "return document.body.innerText.includes(arguments[0]);"
# The first element under `selector` whose text is `text` and that is not disabled, clicked.
CLICK_TEXT = """
const [selector, text] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text && !e.disabled);
if (!el) return false;
el.click();
return true;
"""
# A value typed into a React-controlled field: the native setter, then the input event.
SET_VALUE = """
const [selector, value] = arguments;
const el = document.querySelector(selector);
if (!el) return false;
const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
el.dispatchEvent(new Event('input', { bubbles: true }));
return true;
"""
# Radix tabs switch on mouse-down, which a scripted click() does not send.
PRESS_TAB = """
const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === arguments[0]);
if (!tab) return false;
tab.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
return tab.getAttribute('aria-selected') === 'true';
"""


def wait_text(ctx, text, attempts=SLOW):
    ctx.session.wait_for(HAS_TEXT, text, attempts=attempts)


def click(ctx, selector, text, attempts=200):
    check(ctx.session.wait_for(CLICK_TEXT, selector, text, attempts=attempts), f"nothing to click: {selector} {text!r}")


def set_value(ctx, selector, value):
    check(ctx.session.wait_for(SET_VALUE, selector, value), f"no field {selector}")


def click_tab(ctx, label):
    check(ctx.session.wait_for(PRESS_TAB, label), f"no tab {label!r}")


# The middle of the part of an element inside the window (a tall drop zone's centre may be out of
# it, and its top under a toast); arguments[1] scrolls it into view first.
POINT = """
const el = document.querySelector(arguments[0]);
if (arguments[1]) el.scrollIntoView({ block: 'center' });
const r = el.getBoundingClientRect();
const top = Math.max(r.top, 0), bottom = Math.min(r.bottom, innerHeight);
return [Math.round(r.left + r.width / 2), Math.round((top + bottom) / 2)];
"""


def settled_points(ctx, source, target):
    """The drag's two points once the layout holds still: answers arriving mid-drag (row counts,
    say) move the zones, and a drop aimed at the old place misses."""
    last = None
    for _ in range(40):
        now = (tuple(ctx.session.execute(POINT, source, True)), tuple(ctx.session.execute(POINT, target, False)))
        if now == last:
            return now
        last = now
        time.sleep(0.1)
    return last


def _pointer(ctx, actions):
    ctx.session._call(
        "POST",
        "/actions",
        {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]},
    )


def drag(ctx, source, target):
    """A real pointer drag through the driver: press, move past the 6 px threshold onto the target,
    and drop once the target says the drag is over it (data-over): on a loaded machine the page may
    not have taken the moves in when a drop sent at once arrives."""
    (x0, y0), (x1, y1) = settled_points(ctx, source, target)
    check(y0 > 0 and y1 > 0, f"drag points off screen: {(x0, y0)} {(x1, y1)}")
    moves = [{"type": "pointerMove", "duration": 50, "x": x0 + dx, "y": y0} for dx in (4, 10, 16)]
    moves += [
        {"type": "pointerMove", "duration": 100, "x": x0 + (x1 - x0) * k // 4, "y": y0 + (y1 - y0) * k // 4}
        for k in (1, 2, 3, 4)
    ]
    try:
        _pointer(ctx, [{"type": "pointerMove", "duration": 0, "x": x0, "y": y0}, {"type": "pointerDown", "button": 0}])
        _pointer(ctx, moves)
        ctx.session.wait_for(
            "return !!document.querySelector(arguments[0])?.hasAttribute('data-over');", target, attempts=SLOW
        )
        _pointer(ctx, [{"type": "pointerUp", "button": 0}])
    finally:
        ctx.session._call("DELETE", "/actions")
    # The drag library swallows every click on the page until a timer after the drop: a press sent
    # before then is lost. A click that reaches the body again says it has let go.
    ctx.session.wait_for(CLICKS_PASS, attempts=SLOW)


CLICKS_PASS = """
let passed = false;
const mark = () => { passed = true; };
document.body.addEventListener('click', mark);
document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }));
document.body.removeEventListener('click', mark);
return passed;
"""
