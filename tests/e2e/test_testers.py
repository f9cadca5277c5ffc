"""The testers in the real program against servers of generated bundles: the gRPC tester lists,
calls and streams through reflection; the GraphQL tester finds the bundle's own GraphiQL page."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

from pagekit import check, db_config, ok, set_value, shot, signed_in_page

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fixtures"))
import mtls_server  # noqa: E402

# The history page's Docs tab, which switches on pointer-down.
OPEN_DOCS = """
const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Docs');
if (!tab) return false;
tab.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
tab.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
tab.click();
return tab.dataset.state === 'active';
"""

SERIES_ROWS = 1500
SLOW = 1200
CTRL = "\ue009"
DELETE = "\ue017"


def make_series_table(db):
    run_sql(
        db,
        "CREATE SCHEMA IF NOT EXISTS e2e_testers;"
        "CREATE TABLE IF NOT EXISTS e2e_testers.e2e_series (id integer PRIMARY KEY, label text NOT NULL);"
        f"INSERT INTO e2e_testers.e2e_series SELECT n, 'item ' || n FROM generate_series(1, {SERIES_ROWS}) n "
        "ON CONFLICT DO NOTHING;",
    )


def drop_series_table(db):
    # Other files count the tables of the sample database.
    run_sql(db, "DROP SCHEMA IF EXISTS e2e_testers CASCADE;")


def run_sql(db, sql):
    subprocess.run(
        [
            "psql",
            "-q",
            "-v",
            "ON_ERROR_STOP=1",
            "-h",
            db["host"],
            "-p",
            db["port"],
            "-U",
            db["username"],
            "-d",
            db["database"],
            "-c",
            sql,
        ],
        env={**os.environ, "PGPASSWORD": db["password"]},
        check=True,
        capture_output=True,
    )


def start_server(ctx, db, api_type, table, schema):
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": db})
    gen = ok(ctx, "gen_generate", {"apiType": api_type, "tableName": table, "schema": schema})
    started = ok(
        ctx,
        "servers_start",
        {"tableName": table, "apiType": api_type, "dbConfig": db, "generationId": gen["generation_id"]},
    )
    return gen["generation_id"], started["port"]


def click_button(ctx, text, within="body"):
    found = ctx.session.wait_for(
        """
        const b = [...document.querySelector(arguments[1]).querySelectorAll('button')]
          .find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
        if (!b) return false;
        b.click();
        return true;
    """,
        text,
        within,
        attempts=SLOW,
    )
    check(found, f"no enabled button {text!r}")


def set_editor(ctx, text):
    # The request editor is Monaco: its model takes the text as a user's edit would.
    ctx.session.wait_for("return !!document.querySelector('[data-testid=grpc-tester] .monaco-editor');", attempts=SLOW)
    area = ctx.session.find("[data-testid=grpc-tester] .monaco-editor textarea")
    ctx.session.send_keys(area, CTRL + "a" + CTRL + DELETE + text)
    # Monaco closes brackets and quotes as one types; what counts is the model's text.
    ctx.session.wait_for(
        "return document.querySelector('[data-testid=grpc-tester] .monaco-editor .view-lines')"
        ".innerText.replace(/\\s+/g, '') === arguments[0].replace(/\\s+/g, '');",
        text,
    )


def case_grpc_tester_lists_calls_and_streams(ctx):
    db = db_config()
    make_series_table(db)
    signed_in_page(ctx, "/grpc-tester")
    gen_id, port = start_server(ctx, db, "grpc", "e2e_series", "e2e_testers")
    try:
        ctx.session.wait_for("return !!document.querySelector('[data-testid=grpc-tester]');", attempts=SLOW)
        ctx.session.execute(
            """
            const input = document.querySelector('[aria-label="Server address"]');
            Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
            input.dispatchEvent(new Event('input', { bubbles: true }));
        """,
            f"127.0.0.1:{port}",
        )
        click_button(ctx, "Connect")
        ctx.session.wait_for(
            "return document.querySelector('[data-testid=grpc-tester]').innerText.includes('GetE2eSeries');",
            attempts=SLOW,
        )
        tree = ctx.session.execute("return document.querySelector('[data-testid=grpc-tester]').innerText;")
        check(
            "GetE2eSeries" in tree and "StreamE2eSeries [server]" in tree and "LookupE2eSeries [bidi]" in tree,
            f"method tree {tree!r}",
        )

        # A unary call by key.
        click_button(ctx, "GetE2eSeries")
        set_editor(ctx, '{"id": 7}')
        click_button(ctx, "Invoke")
        try:
            ctx.session.wait_for(
                "return document.querySelector('[data-testid=grpc-response]')?.innerText.includes('OK');", attempts=SLOW
            )
        except AssertionError:
            shot(ctx, "grpc-unary-failed")
            print(ctx.session.execute("return document.querySelector('[data-testid=grpc-tester]').innerText;"))
            raise
        ctx.session.wait_for(
            "return document.querySelector('[data-testid=grpc-response]')?.innerText.replace(/\\u00a0/g, ' ').includes('item 7');",
            attempts=SLOW,
        )
        shot(ctx, "grpc-unary")

        # A server stream of 1,500 items keeps the newest 1,000.
        click_button(ctx, "StreamE2eSeries [server]")
        set_editor(ctx, '{"limit": 0}')
        click_button(ctx, "Invoke (server stream)")
        ctx.session.wait_for(
            "return document.querySelector('[data-testid=grpc-response]')?.innerText.includes('1000 frame(s)');",
            attempts=SLOW,
        )
        shot(ctx, "grpc-stream")

        # A bidirectional stream answers each frame; cancelling ends it as CANCELLED.
        click_button(ctx, "LookupE2eSeries [bidi]")
        set_editor(ctx, "{}")
        # Frames are typed by hand: the stream needs more time than the 5 s default deadline.
        deadline = ctx.session.find("[data-testid=grpc-tester] input[type=number]")
        ctx.session.send_keys(deadline, CTRL + "a" + CTRL + "60000")
        click_button(ctx, "Invoke (bidi)")
        ctx.session.wait_for("return !!document.querySelector('[aria-label=\"Client frame\"]');", attempts=SLOW)
        for n in (3, 4):
            ctx.session.execute(
                """
                const t = document.querySelector('[aria-label="Client frame"]');
                Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, arguments[0]);
                t.dispatchEvent(new Event('input', { bubbles: true }));
            """,
                f'{{"id": {n}}}',
            )
            click_button(ctx, "Send frame", "[data-testid=stream-view]")
            ctx.session.wait_for(
                "return document.querySelector('[data-testid=stream-view]').innerText.includes(arguments[0] + ' frames received');",
                n - 2,
                attempts=SLOW,
            )
        click_button(ctx, "Cancel", "[data-testid=stream-view]")
        ctx.session.wait_for(
            "return document.querySelector('[data-testid=grpc-response]')?.innerText.includes('CANCELLED');",
            attempts=SLOW,
        )
        check(
            "2 frame(s)"
            in ctx.session.execute("return document.querySelector('[data-testid=grpc-response]').innerText;"),
            "the cancelled stream does not keep its frames",
        )
    finally:
        ok(ctx, "servers_stop", {"generationId": gen_id})
        drop_series_table(db)


def case_graphql_tester_finds_the_bundles_graphiql(ctx):
    db = db_config()
    signed_in_page(ctx, "/graphql-tester")
    gen_id, port = start_server(ctx, db, "graphql", "orders", "shop")
    try:
        # Waits for the field: the tester's page loads its module on demand.
        set_value(ctx, '[aria-label="GraphQL server address"]', f"http://127.0.0.1:{port}/")
        click_button(ctx, "Connect")
        src = ctx.session.wait_for(
            "return document.querySelector('iframe[title=GraphiQL]')?.getAttribute('src') || false;", attempts=SLOW
        )
        check(src == f"http://127.0.0.1:{port}/graphql", f"framed {src!r}")
        shot(ctx, "graphql-tester")
    finally:
        ok(ctx, "servers_stop", {"generationId": gen_id})


TESTER_TEXT = "return document.querySelector('[data-testid=grpc-tester]')?.innerText || '';"


def answer_open_dialog(title, path):
    """Types `path` into the native open dialog titled `title` and accepts it."""
    found = subprocess.run(
        ["xdotool", "search", "--sync", "--name", f"^{re.escape(title)}$"], capture_output=True, text=True, timeout=60
    )
    window = found.stdout.split()[0] if found.stdout.split() else None
    check(window, f"no dialog {title!r}")
    # Keystrokes sent before a loaded machine gave the dialog the focus can be lost: while the
    # dialog stays open, the path is typed again (three times at most).
    for _ in range(3):
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
        subprocess.run(["xdotool", "key", "--window", window, "ctrl+l"], check=True, timeout=30)
        subprocess.run(["xdotool", "type", "--window", window, "--delay", "10", str(path)], check=True, timeout=60)
        subprocess.run(["xdotool", "key", "--window", window, "Return"], check=True, timeout=30)
        for _ in range(200):
            still = subprocess.run(
                ["xdotool", "search", "--name", f"^{re.escape(title)}$"], capture_output=True, text=True
            )
            if window not in still.stdout.split():
                return
            time.sleep(0.05)
    raise AssertionError(f"the dialog {title!r} did not take {path}")


def pick_tls_file(ctx, key, title, path):
    row = f"[data-testid=tls-{key}]"
    ctx.session.execute(
        "[...document.querySelector(arguments[0]).querySelectorAll('button')]"
        ".find((b) => ['Pick file', 'Change'].includes(b.textContent.trim())).click();",
        row,
    )
    answer_open_dialog(title, path)
    ctx.session.wait_for(
        "return document.querySelector(arguments[0])?.innerText.includes(arguments[1]);", row, str(path), attempts=SLOW
    )


def open_tls_dialog(ctx):
    label = "TLS ●" if "TLS ●" in ctx.session.execute(TESTER_TEXT) else "TLS"
    click_button(ctx, label, "[data-testid=grpc-tester]")
    ctx.session.wait_for("return document.body.innerText.includes('TLS / mTLS configuration');", attempts=SLOW)


def case_grpc_tester_connects_with_the_right_client_cert_only(ctx):
    if not shutil.which("xdotool"):
        raise AssertionError("xdotool is needed to answer the file dialogs")
    folder = pathlib.Path(ctx.workdir) / "mtls"
    folder.mkdir(exist_ok=True)
    certs = mtls_server.make_certs(folder)
    # The system's interpreter, which has grpcio as the sidecar's has.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    server = subprocess.Popen(
        [python, mtls_server.__file__, str(certs)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,  # grpc logs each refused handshake
        text=True,
    )
    try:
        port = int(server.stdout.readline())
        signed_in_page(ctx, "/grpc-tester")
        set_value(ctx, '[aria-label="Server address"]', f"127.0.0.1:{port}")
        open_tls_dialog(ctx)
        ctx.session.execute("document.querySelector('[role=dialog] [role=checkbox]').click();")
        ctx.session.wait_for(
            "return document.body.innerText.includes('Client keys are held in memory for this connection only and never persisted.');",
            attempts=SLOW,
        )
        pick_tls_file(ctx, "ca_cert_path", "Select CA cert", certs / "ca.pem")
        pick_tls_file(ctx, "client_cert_path", "Select client cert", certs / "client.pem")
        pick_tls_file(ctx, "client_key_path", "Select client key", certs / "client.key")
        shot(ctx, "grpc-tls-dialog")
        click_button(ctx, "Apply", "[role=dialog]")
        click_button(ctx, "Connect")
        ctx.session.wait_for(
            "return document.querySelector('[data-testid=grpc-tester]')?.innerText.includes('mtls.Echo');",
            attempts=SLOW,
        )
        check("connected" in ctx.session.execute(TESTER_TEXT), "not connected with the right client cert")
        shot(ctx, "grpc-mtls-connected")

        # Another CA's client cert: the server refuses the handshake.
        click_button(ctx, "Disconnect")
        open_tls_dialog(ctx)
        pick_tls_file(ctx, "client_cert_path", "Select client cert", certs / "stranger.pem")
        pick_tls_file(ctx, "client_key_path", "Select client key", certs / "stranger.key")
        click_button(ctx, "Apply", "[role=dialog]")
        click_button(ctx, "Connect")
        error = ctx.session.wait_for(
            "return document.querySelector('[data-testid=grpc-tester] [role=alert]')?.innerText || false;",
            attempts=SLOW,
        )
        check("grpc.connect_failed" in error, f"connect error {error!r}")
        check("mtls.Echo" not in ctx.session.execute(TESTER_TEXT), "a stranger's cert was let in")
        shot(ctx, "grpc-mtls-refused")
    finally:
        server.stdin.close()
        server.wait(timeout=60)
        server.stdout.close()


# Every focusable part of GraphiQL takes the focus in turn and the last is scrolled into view, as
# keyboard focus or a click near the bottom would; then the positions of the window's parts.
FOCUS_GRAPHIQL_AND_MEASURE = """
const box = document.querySelector('[data-testid=graphql-docs]');
const parts = [...box.querySelectorAll('textarea, button, input, [tabindex]')];
for (const el of parts) el.focus({ preventScroll: false });
parts[parts.length - 1]?.scrollIntoView({ block: 'end' });
const frame = document.querySelector('[data-testid=app-frame]');
const moved = [];
for (let el = frame; el; el = el.parentElement) if (el.scrollTop || el.scrollLeft) moved.push(el.tagName + ':' + el.scrollTop);
const doc = document.scrollingElement;
return {
  parts: parts.length,
  frameTop: Math.round(frame.getBoundingClientRect().top),
  frameBottom: Math.round(frame.getBoundingClientRect().bottom),
  innerHeight, innerWidth,
  docScroll: doc.scrollTop,
  docHeight: doc.scrollHeight,
  frameHeight: frame.scrollHeight,
  moved,
};
"""


def case_graphiql_stays_in_its_box_at_800x600(ctx):
    db = db_config()
    signed_in_page(ctx, "/history")
    gen_id, _ = start_server(ctx, db, "graphql", "orders", "shop")
    s = ctx.session
    try:
        s.set_window_rect(width=800, height=600)
        s.wait_for("return innerWidth <= 800 && innerWidth >= 780;")
        s.navigate(ctx.app_url(f"/history/{gen_id}"))
        ctx.wait_bridge()
        s.wait_for(OPEN_DOCS, attempts=SLOW)
        s.wait_for(
            "return !!document.querySelector('[data-testid=graphql-docs] .graphiql-container textarea');", attempts=SLOW
        )
        before = s.execute("return innerHeight;")
        got = s.execute(FOCUS_GRAPHIQL_AND_MEASURE)
        shot(ctx, "graphiql-800x600")
        check(got["parts"] > 0, "GraphiQL shows nothing to focus")
        check(
            got["frameTop"] == 0 and got["frameBottom"] == before and got["docScroll"] == 0 and not got["moved"],
            f"the window moved: {got}",
        )
        check(got["docHeight"] <= before and got["frameHeight"] <= before, f"the document outgrows the window: {got}")
    finally:
        s.set_window_rect(width=1280, height=800)
        ok(ctx, "servers_stop", {"generationId": gen_id})


def case_the_mcp_inspector_calls_a_ruled_table_with_the_test_token(ctx):
    from test_access import make_token, press, rule_and_mask
    from test_wizard_generate import WizardProgram, pg

    with WizardProgram(ctx, password=pg()["PASSWORD"], api_type="mcp", secret=None) as p:
        w = p.w
        rule_and_mask(w)
        gen_id, sent = p.generate()
        check(sent["abac_policy"]["masks_by_table"] == {"customers": ["email"]}, f"sent {sent}")
        w.click("Next", exact=False)
        tool = "[data-testid^=mcp-tool-search_customers]"
        w.s.wait_for(f"return !!document.querySelector('{tool} button');", attempts=SLOW)
        answer = f"return document.querySelector('{tool} pre')?.innerText || false;"

        press(w, f"{tool} button", "Call")
        refused = w.s.wait_for(answer, attempts=SLOW)
        check("error" in refused and "@" not in refused, f"without the token: {refused}")

        make_token(w, "admin")
        press(w, f"{tool} button", "Call with token")
        rows = w.s.wait_for(
            f"const t = document.querySelector('{tool} pre')?.innerText || ''; return t !== arguments[0] && t;",
            refused,
            attempts=SLOW,
        )
        w.shot("mcp-inspector-with-token")
        check('"****"' in rows and "@" not in rows and '"error"' not in rows, f"with the token: {rows}")
