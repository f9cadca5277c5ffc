"""The testers in the real program against servers of generated bundles: the gRPC tester lists,
calls and streams through reflection; the GraphQL tester finds the bundle's own GraphiQL page."""
import os
import subprocess

from pagekit import check, db_config, ok, set_value, shot, signed_in_page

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
