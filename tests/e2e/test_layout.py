"""Every route of the page at 1280x800 and at the window's minimum size 800x600, there also with the
sidebar opened (it starts closed below 1024 px): nothing of the main area runs out of its box unseen, is cut without a scroll bar, or reaches under the header or footer
(layout.py measures it in the page). Screens with content come from real bundles of the test
PostgreSQL, served by their preview servers. Skipped without CORVANE_TEST_PG_HOST."""
import json
import os
import urllib.parse

from layout import LAYOUT_PROBLEMS
from pagekit import SLOW, check, db_config, ok, shot, signed_in_page

# (width, height, sidebar opened by the user)
SIZES = ((1280, 800, False), (800, 600, False), (800, 600, True))
OPEN_SIDEBAR = """
if (document.querySelector('[data-testid=app-sidebar]')) return true;
document.querySelector('button[aria-label="Toggle sidebar"]')?.click();
return false;
"""
SETTLED = """
const main = document.querySelector('[data-testid=app-frame] main');
if (!main) return false;
const text = main.innerText;
return !/Loading/.test(text) && main.querySelectorAll('*').length > 0 ? text.length : false;
"""
STATE = {}
PORTS = {}


def _started(ctx):
    """One bundle per style of the same table, each running: the docs and testers have content."""
    if STATE:
        return STATE
    conn = db_config()
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": conn})
    for api_type in ("rest", "graphql", "grpc", "soap"):
        gen = ok(ctx, "gen_generate", {"apiType": api_type, "tableName": "customers", "schema": "shop"})
        started = ok(
            ctx,
            "servers_start",
            {"tableName": "customers", "apiType": api_type, "dbConfig": conn, "generationId": gen["generation_id"]},
        )
        STATE[api_type] = gen["generation_id"]
        PORTS[api_type] = started["port"]
    return STATE


# What a route needs beyond opening it, so that its fullest screen is measured.
OPEN_FIRST_SERVER = """
document.querySelector('[data-testid=server-row]')?.click();
"""
OPEN_TAB = """
const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === arguments[0]);
if (!tab) return false;
tab.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
tab.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
tab.click();
return tab.getAttribute('aria-selected') === 'true' || tab.dataset.state === 'active';
"""
CONNECT_TESTER = """
const input = document.querySelector('[aria-label="Server address"]');
if (!input) return false;
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
input.dispatchEvent(new Event('input', { bubbles: true }));
const b = [...document.querySelectorAll('[data-testid=grpc-tester] button')].find((b) => b.textContent.trim() === 'Connect');
if (!b || b.disabled) return false;
b.click();
return true;
"""
CLICK_BUTTON_ANYWHERE = """
const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
if (!b) return false;
b.click();
return true;
"""
CLICK_BUTTON = """
const b = [...document.querySelectorAll('main button')].find((b) => b.textContent.trim().startsWith(arguments[0]) && !b.disabled);
if (!b) return false;
b.click();
return true;
"""


def _size_name(width, height, sidebar):
    return f"{width}x{height}" + ("-sidebar" if sidebar else "")


def _problems(s):
    """The layout problems once the page has settled: editors lay themselves out again a few
    frames after a resize, so a problem must outlast them to count (bounded)."""
    problems = []
    for _ in range(20):
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
        problems = s.execute(LAYOUT_PROBLEMS)
        if not problems:
            break
    return problems


def _call_get_customers(s):
    """Chooses GetCustomers in a connected tester, waits for its request template and calls it."""
    s.wait_for(CLICK_BUTTON, "GetCustomers", attempts=SLOW)
    s.wait_for(
        "return (document.querySelector('[data-testid=grpc-tester] .monaco-editor .view-lines')?.innerText ?? '')"
        ".includes('id');",
        attempts=SLOW,
    )
    s.wait_for(CLICK_BUTTON, "Invoke", attempts=SLOW)
    s.wait_for(
        "return !!document.querySelector('[data-testid=grpc-response]')?.innerText.includes('frame(s)');",
        attempts=SLOW,
    )


def _prepare(ctx, route, gens, ports):
    s = ctx.session
    if route == "/servers":
        s.execute(OPEN_FIRST_SERVER)
        s.wait_for("return !!document.querySelector('[data-testid=server-detail]');")
    elif route == f"/history/{gens['rest']}":
        # The server controls, whose icons are symbols of the page's own font.
        s.wait_for(OPEN_TAB, "Server", attempts=SLOW)
        s.wait_for("return !!document.querySelector('[data-testid=server-tab] button');", attempts=SLOW)
    elif route.startswith("/history/"):
        s.wait_for(OPEN_TAB, "Docs", attempts=SLOW)
    elif route == "/grpc-tester":
        # Connected, a method chosen and called: the tree, the request and a whole record.
        s.wait_for(CONNECT_TESTER, f"127.0.0.1:{ports['grpc']}", attempts=SLOW)
        _call_get_customers(s)
    s.wait_for(SETTLED, attempts=SLOW)


def _routes(gens):
    return [
        f"/history/{gens['graphql']}",
        f"/history/{gens['grpc']}",
        "/kessop",
        "/drafts",
        "/drafts/trash",
        "/history",
        f"/history/{gens['rest']}",
        "/servers",
        "/grpc-tester",
        "/graphql-tester",
        "/docs/rest/customers",
        "/docs/soap/customers",
        "/docs/graphql/customers",
        "/docs/grpc/customers",
        "/docs/mcp/rls",
        "/docs/mcp/customers",
        "/cloud-pickup/e2e-layout",
    ]


def case_every_route_fits_its_window_at_both_sizes(ctx):
    if not os.environ.get("CORVANE_TEST_PG_HOST"):
        print("  skipped: CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
        return
    signed_in_page(ctx, "/servers")
    gens = _started(ctx)
    ports = PORTS
    found = []
    try:
        for width, height, sidebar in SIZES:
            ctx.session.set_window_rect(width=width, height=height)
            ctx.session.wait_for(
                "return innerWidth <= arguments[0] && innerHeight <= arguments[1] && innerWidth >= arguments[0] - 20;",
                width,
                height,
            )
            for route in _routes(gens):
                ctx.session.navigate(ctx.app_url(route))
                ctx.wait_bridge()
                ctx.session.wait_for(SETTLED, attempts=SLOW)
                if sidebar:
                    ctx.session.wait_for(OPEN_SIDEBAR)
                _prepare(ctx, route, gens, ports)
                problems = _problems(ctx.session)
                size = _size_name(width, height, sidebar)
                name = urllib.parse.quote(route.strip("/").replace("/", "-") or "index", safe="-")
                shot(ctx, f"layout-{size}-{name}")
                found += [f"{size} {route}: {p}" for p in problems]
    finally:
        ctx.session.set_window_rect(width=1280, height=800)
    check(not found, "layout problems:\n" + "\n".join(found))


FONT_FACES = """
const done = arguments[0];
document.fonts.load('16px "Corvane Glyphs"', '\u23f9').then(
  (faces) => done(faces.map((f) => f.status)),
  (e) => done(String(e)));
"""


def case_the_symbols_come_from_the_pages_own_font(ctx):
    # A font the page cannot load (blocked, missing from the build) leaves the symbols to the
    # system's fonts, which may lack them.
    signed_in_page(ctx, "/servers")
    faces = ctx.session.execute_async(FONT_FACES)
    check(faces == ["loaded"], f"the symbol font: {faces}")


# Next until the step that shows the text (a restored wizard takes a moment to take clicks).
NEXT_UNTIL = """
if (document.body.innerText.includes(arguments[0])) return true;
document.querySelector('[data-testid=wizard-next]')?.click();
return false;
"""


def _stop_servers(ctx):
    for gen_id in STATE.values():
        ctx.invoke("servers_stop", {"generationId": gen_id})
    STATE.clear()


def _wizard_snapshot(api_type):
    env = os.environ
    return {
        "currentStep": 5,
        "selectedDb": "postgres",
        "dbConfig": {
            "host": env["CORVANE_TEST_PG_HOST"],
            "port": env["CORVANE_TEST_PG_PORT"],
            "database": env["CORVANE_TEST_PG_DB"],
            "username": env["CORVANE_TEST_PG_USER"],
            "password": env["CORVANE_TEST_PG_PASSWORD"],
        },
        "selectedSchemas": ["shop", "public", "lab"],
        "tableMode": "tables",
        # Several tables: one service each, a method tree longer than the tester's box.
        "selectedTables": ["shop.customers", "shop.orders", "public.notes", "lab.measures"],
        "selectedColumnsByTable": {},
        "fieldMappingByTable": {},
        "customQuery": "",
        "selectedApiType": api_type,
        "selectedLanguage": "python",
        "connectionStatus": "success",
        "availableSchemas": ["public", "shop"],
        "serverRunning": False,
        "serverPort": None,
    }


def case_the_wizard_preview_with_its_grpc_tester_fits_at_both_sizes(ctx):
    if not os.environ.get("CORVANE_TEST_PG_HOST"):
        return
    _stop_servers(ctx)
    s = ctx.session
    signed_in_page(ctx, "/drafts")
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": db_config()})
    s.execute(
        "sessionStorage.setItem('corvane_kessop_snapshot_v1', arguments[0]);", json.dumps(_wizard_snapshot("grpc"))
    )
    s.navigate(ctx.app_url("/kessop"))
    ctx.wait_bridge()
    gen_id = None
    found = []

    def measure(label, scroll_to=None):
        for width, height, sidebar in SIZES:
            s.set_window_rect(width=width, height=height)
            s.wait_for("return innerWidth <= arguments[0] && innerWidth >= arguments[0] - 20;", width)
            if sidebar:
                s.wait_for(OPEN_SIDEBAR)
            if scroll_to:
                s.execute(f"document.querySelector('{scroll_to}')?.scrollIntoView();")
            size = _size_name(width, height, sidebar)
            found.extend(f"{size} wizard {label}: {p}" for p in _problems(s))
            shot(ctx, f"layout-{size}-wizard-{label}")
        s.set_window_rect(width=1280, height=800)

    try:
        # Each step of the wizard on the way: back from the restored policy step to the
        # connection, forward again, then generate and preview.
        s.wait_for("return !!document.querySelector('[data-testid=step-content]');", attempts=SLOW)
        for _ in range(4):
            s.wait_for(SETTLED, attempts=SLOW)
            measure("step-" + s.execute("return document.querySelector('[data-testid=step-content]').dataset.step;"))
            s.wait_for(CLICK_BUTTON_ANYWHERE, "Back", attempts=SLOW)
        measure("step-1")
        s.wait_for(NEXT_UNTIL, "Ready to Generate", attempts=SLOW)
        s.wait_for(CLICK_BUTTON, "Generate Code", attempts=SLOW)
        s.wait_for("return document.body.innerText.includes('API is ready.');", attempts=SLOW)
        gen_id = ok(ctx, "history_list", {"payload": {}})["items"][0]["generation_id"]
        measure("generated")
        s.wait_for(NEXT_UNTIL, "Start preview server", attempts=SLOW)
        s.wait_for(CLICK_BUTTON, "Start preview server", attempts=SLOW)
        # The embedded tester connects by itself; a call fills its response pane.
        _call_get_customers(s)
        measure("preview-grpc", "[data-testid=grpc-tester]")
        check(not found, "layout problems:\n" + "\n".join(found))
    finally:
        s.set_window_rect(width=1280, height=800)
        if gen_id:
            ctx.invoke("servers_stop", {"generationId": gen_id})
        s.execute("sessionStorage.clear();")


def case_leave_no_server_running(ctx):
    _stop_servers(ctx)
    ctx.invoke("auth_clear_token")
