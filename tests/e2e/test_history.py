"""The history pages in the real program: generations made in this run are listed, filtered,
opened and cloned into the wizard."""
import os

from pagekit import check, db_config, ok, shot, signed_in_page

HAS_TEXT = "return document.body.innerText.includes(arguments[0]);"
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


def click_tab(ctx, label):
    found = ctx.session.wait_for(
        """
        const t = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === arguments[0]);
        if (!t) return false;
        t.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
        t.click();
        return t.getAttribute('data-state') === 'active';
    """,
        label,
    )
    check(found, f"no tab {label!r}")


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
