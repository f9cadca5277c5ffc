"""The history pages in the real program: generations made in this run are listed, filtered,
opened and cloned into the wizard."""
import os
import pathlib
import shutil

from pagekit import HAS_TEXT, SLOW, check, click_tab, db_config, ok, shot, signed_in_page

ROW_COUNT = "return document.querySelectorAll('tbody tr').length;"


def open_menu(ctx, label):
    ctx.session.execute(
        """
        const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(arguments[0]));
        b.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    """,
        label,
    )


def choose_item(ctx, text):
    found = ctx.session.wait_for(
        """
        const item = [...document.querySelectorAll('[role=menuitemcheckbox]')].find((e) => e.textContent.trim() === arguments[0]);
        if (!item) return false;
        item.click();
        return true;
    """,
        text,
    )
    check(found, f"no menu item {text!r}")


def case_generations_are_listed_filtered_opened_and_cloned(ctx):
    if "CORVANE_TEST_PG_HOST" not in os.environ:
        raise AssertionError("the test command's PostgreSQL is not running (CORVANE_TEST_PG_HOST unset)")
    signed_in_page(ctx, "/history")
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": db_config()})
    rest = ok(ctx, "gen_generate", {"apiType": "rest", "tableName": "customers", "schema": "shop"})
    graphql = ok(ctx, "gen_generate", {"apiType": "graphql", "tableName": "orders", "schema": "shop"})
    check(rest.get("generation_id") and graphql.get("generation_id"), f"generations {rest} {graphql}")

    # The page loaded before these generations existed: a reload shows them.
    ctx.session.navigate(ctx.app_url("/history"))
    ctx.wait_bridge()
    ctx.session.wait_for("return document.querySelectorAll('tbody tr').length >= 2;", attempts=1200)
    check(ctx.session.execute(HAS_TEXT, "Generation history"), "no page title")
    total = ctx.session.execute(ROW_COUNT)
    shot(ctx, "history-list")

    open_menu(ctx, "Type")
    choose_item(ctx, "GRAPHQL")
    ctx.session.wait_for("return document.body.innerText.includes('Type: GRAPHQL');")
    ctx.session.execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));")
    ctx.session.wait_for(
        "const rows = [...document.querySelectorAll('tbody tr')];"
        "return rows.length > 0 && rows.length < arguments[0] && rows.every((r) => r.innerText.includes('GRAPHQL'));",
        total,
    )

    # Clear the filter, then open the REST generation's row.
    ctx.session.wait_for(
        """
        const b = [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === 'Remove Type: GRAPHQL');
        if (!b) return false;
        b.click();
        return true;
    """
    )
    ctx.session.wait_for("return document.querySelectorAll('tbody tr').length === arguments[0];", total)
    href = ctx.session.execute(
        """
        const row = [...document.querySelectorAll('tbody tr')].find((r) => r.innerText.includes('REST'));
        const link = row && [...row.querySelectorAll('a')].find((a) => a.textContent === 'Clone to wizard');
        return link ? link.getAttribute('href') : null;
    """
    )
    check(href is not None and href.startswith("/kessop?clone_from="), f"clone link {href!r}")
    ctx.session.execute(
        """
        [...document.querySelectorAll('tbody tr')].find((r) => r.innerText.includes('REST')).click();
    """
    )
    ctx.session.wait_for("return location.pathname.startsWith('/history/');")
    ctx.session.wait_for(HAS_TEXT, "Generation ID")
    ctx.session.wait_for(HAS_TEXT, "customers")

    # The Docs tab shows the generation's own document in Swagger UI; Code lists its files.
    click_tab(ctx, "Docs")
    ctx.session.wait_for("return !!document.querySelector('.swagger-ui .opblock');", attempts=600)
    shot(ctx, "history-docs")
    click_tab(ctx, "Code")
    ctx.session.wait_for(
        """
        const b = [...document.querySelectorAll('[data-testid=code-browser] button')].find((b) => b.textContent.trim() === 'openapi.json');
        if (!b) return false;
        b.click();
        return true;
    """,
        attempts=600,
    )
    ctx.session.wait_for(
        "return (document.querySelector('[data-testid=code-browser] pre') || {}).textContent?.includes('\"openapi\"');"
    )
    shot(ctx, "history-code")

    # A GraphQL generation's docs are GraphiQL, whose editors run in the page's own workers.
    ctx.session.navigate(ctx.app_url("/history"))
    ctx.wait_bridge()
    ctx.session.wait_for("return document.querySelectorAll('tbody tr').length > 0;", attempts=600)
    ctx.session.execute(
        "[...document.querySelectorAll('tbody tr')].find((r) => r.innerText.includes('GRAPHQL')).click();"
    )
    ctx.session.wait_for(HAS_TEXT, "Generation ID")
    click_tab(ctx, "Docs")
    ctx.session.wait_for("return !!document.querySelector('.graphiql-container .monaco-editor');", attempts=600)
    shot(ctx, "history-graphiql")
    shot(ctx, "history-detail")
    check(ctx.session.execute(HAS_TEXT, "postgres"), "the detail does not name its engine")


CLICK_BUTTON = """
const el = [...document.querySelectorAll('[data-testid=server-tab] button, [role=dialog] button')]
  .find((e) => e.textContent.trim() === arguments[0] && !e.disabled);
if (!el) return false;
el.click();
return true;
"""


def press(ctx, label):
    check(ctx.session.wait_for(CLICK_BUTTON, label, attempts=SLOW), f"no enabled button {label!r}")


def open_server_tab(ctx, generation_id):
    ctx.session.navigate(ctx.app_url(f"/history/{generation_id}"))
    ctx.wait_bridge()
    ctx.session.wait_for(HAS_TEXT, "Generation ID", attempts=SLOW)
    click_tab(ctx, "Server")
    ctx.session.wait_for("return !!document.querySelector('[data-testid=server-tab]');")


def case_server_tab_starts_shows_drift_and_diff_stops_and_regenerates(ctx):
    if "CORVANE_TEST_PG_HOST" not in os.environ:
        raise AssertionError("the test command's PostgreSQL is not running (CORVANE_TEST_PG_HOST unset)")
    signed_in_page(ctx, "/history")
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": db_config()})
    gen = ok(ctx, "gen_generate", {"apiType": "rest", "tableName": "customers", "schema": "shop"})
    gen_id, folder = gen["generation_id"], pathlib.Path(gen["source_path"])
    started = []
    try:
        open_server_tab(ctx, gen_id)
        ctx.session.wait_for(HAS_TEXT, "○ Stopped")
        press(ctx, "▶ Start preview")
        ctx.session.wait_for(HAS_TEXT, "● Running on port", attempts=SLOW)
        started.append(gen_id)
        check(not ctx.session.execute(HAS_TEXT, "Code customized since this server started."), "drift before any edit")

        # A hand edit of a generated file: the next list read shows the drift, the diff names it.
        readme = folder / "README.md"
        readme.write_text(readme.read_text(encoding="utf-8") + "\nA line written by hand.\n", encoding="utf-8")
        ctx.session.wait_for(HAS_TEXT, "Code customized since this server started.", attempts=SLOW)
        check(ctx.session.execute(HAS_TEXT, "Code drifted since start"), "no drift badge")
        shot(ctx, "history-server-drift")
        press(ctx, "View diff")
        ctx.session.wait_for(HAS_TEXT, "+A line written by hand.", attempts=SLOW)
        check(ctx.session.execute(HAS_TEXT, "README.md"), "the diff does not name the file")
        shot(ctx, "history-server-diff")
        ctx.session.execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));")
        ctx.session.wait_for("return !document.querySelector('[role=dialog]');")

        press(ctx, "⏹ Stop")
        ctx.session.wait_for(HAS_TEXT, "○ Stopped", attempts=SLOW)
        started.remove(gen_id)

        # Its bundle folder deleted: the start regenerates first, moves to the new generation and runs it.
        shutil.rmtree(folder)
        open_server_tab(ctx, gen_id)
        press(ctx, "▶ Start preview")
        new_id = ctx.session.wait_for(
            "const m = location.pathname.match(/^\\/history\\/(.+)$/);"
            "return m && decodeURIComponent(m[1]) !== arguments[0] ? decodeURIComponent(m[1]) : null;",
            gen_id,
            attempts=SLOW,
        )
        started.append(new_id)
        ctx.session.wait_for(HAS_TEXT, "● Running on port", attempts=SLOW)
        listed = ok(ctx, "servers_list")["servers"]
        check(
            any(s.get("generation_id") == new_id for s in listed),
            f"the new generation's server is not listed: {listed}",
        )
        shot(ctx, "history-server-regenerated")
    finally:
        for gid in started:
            ctx.invoke("servers_stop", {"generationId": gid})
