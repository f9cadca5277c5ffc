"""The generation wizard in the real program, against the stand-in sidecar and the test PostgreSQL
(scripts/pg.sh exports CORVANE_TEST_PG_*): engine, connection, tables, query preview, field
mapping, and the draft that keeps the work (without the password) across leaving and reloading."""
import base64
import json
import os
import pathlib
import time

from pagekit import PRESS_TAB, b64url, check, click, drag, set_value, wait_text

LONG = 1200  # polls for answers that cross the sidecar and the database

STEP = "const c = document.querySelector('[data-testid=step-content]'); return c ? Number(c.dataset.step) : null;"
AT_STEP = "const c = document.querySelector('[data-testid=step-content]'); return !!c && Number(c.dataset.step) === arguments[0];"
NEXT_ENABLED = "const b = document.querySelector('[data-testid=wizard-next]'); return !!b && !b.disabled;"
STATE = {}


def pg():
    env = os.environ
    if "CORVANE_TEST_PG_PORT" not in env:
        raise AssertionError("no test PostgreSQL: run through scripts/test.sh, or source scripts/pg.sh and pg_start")
    return {k: env[f"CORVANE_TEST_PG_{k.upper()}"] for k in ("host", "port", "user", "password", "db")}


def shot(ctx, name):
    """Keeps a screenshot when CORVANE_E2E_SHOTS names a folder (for looking at the screens)."""
    folder = os.environ.get("CORVANE_E2E_SHOTS")
    if folder:
        # Let the last change reach the screen first.
        ctx.session.execute_async(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));"
        )
        data = ctx.session._call("GET", "/screenshot")
        pathlib.Path(folder, f"{name}.png").write_bytes(base64.b64decode(data))


def next_step(ctx):
    ctx.session.wait_for(NEXT_ENABLED, attempts=LONG)
    before = ctx.session.execute(STEP)
    ctx.session.execute("document.querySelector('[data-testid=wizard-next]').click();")
    ctx.session.wait_for(AT_STEP, before + 1)


def step_now(ctx):
    return ctx.session.execute(STEP)


def drafts(ctx):
    reply = ctx.invoke("drafts_list", {"includeDeleted": True})
    check(reply["ok"], f"drafts_list {reply}")
    return reply["value"]["drafts"]


def wait_draft(ctx, draft_id, cond, what):
    """Waits for the stored draft to meet cond (autosave runs 2 s after the last change)."""
    for _ in range(LONG):
        found = [d for d in drafts(ctx) if d["draft_id"] == draft_id]
        if found and cond(found[0]):
            return found[0]
        time.sleep(0.05)
    raise AssertionError(f"draft never {what}: {[d for d in drafts(ctx) if d['draft_id'] == draft_id]}")


def case_wizard_opens_signed_in(ctx):
    ctx.wait_bridge()
    ctx.session.execute(
        """
        localStorage.setItem('corvane_terms_acceptance', JSON.stringify({ accepted_at: new Date().toISOString(), version: 1 }));
    """
    )
    claims = {"sub": "e2e-wizard", "email": "wizard@example.com", "exp": int(time.time()) + 30 * 86400}
    token = ".".join([b64url(b'{"alg":"HS256"}'), b64url(json.dumps(claims).encode()), "sig"])
    stored = ctx.invoke("auth_store_token", {"jwt": json.dumps({"jwt": token, "exp": claims["exp"]})})
    check(stored["ok"], f"token not stored: {stored}")
    ctx.session.navigate(ctx.app_url("/kessop"))
    ctx.wait_bridge()
    ctx.session.wait_for("return !!document.querySelector('[data-testid=kessop-page]');", attempts=LONG)
    wait_text(ctx, "Generate APIs from your local databases — offline, air-gapped.")
    disabled = ctx.session.execute(
        """
        return [...document.querySelectorAll('[data-engine]')].filter((b) => b.disabled).map((b) => b.dataset.engine);
    """
    )
    check(disabled == ["ignite", "db2"], f"not selectable: {disabled}")
    check(not ctx.session.execute(NEXT_ENABLED), "Next enabled before an engine is picked")
    ctx.session.wait_for(
        "return [...document.images].every((i) => i.complete && i.naturalWidth === 64);", attempts=LONG
    )
    shot(ctx, "0-engines")


def case_wizard_picking_postgres_creates_a_draft(ctx):
    ctx.session.execute("document.querySelector('[data-engine=postgres]').click();")
    draft_id = ctx.session.wait_for(
        """
        return new URLSearchParams(location.search).get('draftId');
    """,
        attempts=LONG,
    )
    STATE["draft"] = draft_id
    # Named after its engine at once; nothing else is saved while on the first step.
    d = wait_draft(ctx, draft_id, lambda d: d["name"] == "postgres", "named postgres")
    check(d["state"] == {"selectedDb": "postgres"}, f"first state {d['state']}")


def case_wizard_wrong_password_shows_the_catalogue_message(ctx):
    db = pg()
    next_step(ctx)
    wait_text(ctx, "Database Configuration")
    check(ctx.session.execute("return document.querySelector('#db-port').value;") == "5432", "default port not set")
    for field, value in (
        ("host", db["host"]),
        ("port", db["port"]),
        ("database", db["db"]),
        ("username", db["user"]),
        ("password", "not-the-password"),
    ):
        set_value(ctx, f"#db-{field}", value)
    click(ctx, "button", "Validate Connection")
    ctx.session.wait_for("return !!document.querySelector('[data-testid=connection-error]');", attempts=LONG)
    inline = ctx.session.execute("return document.querySelector('[data-testid=connection-error]').textContent.trim();")
    check(inline == "Authentication failed", f"inline error {inline!r}")
    check(not ctx.session.execute(NEXT_ENABLED), "Next enabled after a failed validation")
    shot(ctx, "1-wrong-password")


def case_wizard_plaintext_connection_needs_the_acknowledgement(ctx):
    db = pg()
    set_value(ctx, "#db-password", db["password"])
    ctx.session.execute("document.querySelector('#db-ssl').click();")
    wait_text(ctx, "Anyone with network access between you and the database server")
    click(ctx, "button", "Validate Connection")
    wait_text(ctx, "I understand, continue")
    wait_text(ctx, "SSL is turned off in the form above.")
    shot(ctx, "1-insecure-dialog")
    check(not ctx.session.execute(NEXT_ENABLED), "Next enabled before the acknowledgement")
    click(ctx, "button", "I understand, continue")
    wait_text(ctx, "You acknowledged the unencrypted-connection risk")
    schemas = ctx.session.wait_for(
        """
        const list = document.querySelector('[data-testid=schema-list]');
        return list ? [...list.querySelectorAll('span.font-mono')].map((s) => s.textContent) : null;
    """,
        attempts=LONG,
    )
    # Other suites add schemas of their own to the sample database.
    check({"public", "shop"} <= set(schemas), f"schemas {schemas}")
    # public is chosen by default; add shop.
    ctx.session.execute("document.querySelector('[aria-label=shop][role=checkbox]').click();")
    wait_text(ctx, f"{len(schemas)} discovered, 2 selected")
    ctx.session.wait_for(NEXT_ENABLED, attempts=LONG)
    shot(ctx, "1-connected")


TABLE_NAMES = """
return [...document.querySelectorAll('[data-table]')].map((e) => e.dataset.table);
"""
COUNT_IS = """
const card = document.querySelector(`[data-table="${arguments[0]}"]`);
const badge = card && card.querySelector('[data-testid=row-count]');
return !!badge && badge.textContent === arguments[1];
"""


def case_wizard_lists_tables_with_counts_and_search_narrows(ctx):
    next_step(ctx)
    ctx.session.wait_for("return document.querySelectorAll('[data-table]').length === 3;", attempts=LONG)
    check(sorted(ctx.session.execute(TABLE_NAMES)) == ["public.notes", "shop.customers", "shop.orders"], "tables")
    wait_text(ctx, "3 tables discovered in 2 schemas")
    for table, want in (("shop.customers", "3 rows"), ("shop.orders", "3 rows"), ("public.notes", "2 rows")):
        ctx.session.wait_for(COUNT_IS, table, want, attempts=LONG)
    shot(ctx, "2-tables")
    set_value(ctx, "input[placeholder='Search tables…']", "ORD")
    ctx.session.wait_for("return document.querySelectorAll('[data-table]').length === 1;")
    check(ctx.session.execute(TABLE_NAMES) == ["shop.orders"], "search did not narrow to orders")


def case_wizard_chooses_columns(ctx):
    ctx.session.execute("document.querySelector('[data-table=\"shop.orders\"] [role=checkbox]').click();")
    ctx.session.wait_for("return !!document.querySelector('[data-testid=columns-selected]');", attempts=LONG)
    wait_text(ctx, "4 / 4 selected")
    ctx.session.execute("document.querySelector('[data-testid=columns-panel] [aria-label=status]').click();")
    wait_text(ctx, "3 / 4 selected")
    wait_text(ctx, "1 tables selected")
    # Choosing no column blocks the step rather than exposing every column.
    click(ctx, "[data-testid=columns-panel] button", "None")
    ctx.session.wait_for("return !!document.querySelector('[data-testid=empty-columns]');")
    check(not ctx.session.execute(NEXT_ENABLED), "Next enabled with no column chosen")
    click(ctx, "[data-testid=columns-panel] button", "All")
    ctx.session.execute("document.querySelector('[data-testid=columns-panel] [aria-label=status]').click();")
    wait_text(ctx, "3 / 4 selected")
    ctx.session.wait_for(NEXT_ENABLED)
    shot(ctx, "2-columns")


def case_wizard_custom_query_previews_rows(ctx):
    ctx.session.wait_for(PRESS_TAB, "Custom Query")
    set_value(
        ctx, "textarea[aria-label='Custom query']", "select email, full_name, 0 as zero from shop.customers order by id"
    )
    click(ctx, "button", "Run Preview")
    ctx.session.wait_for("return !!document.querySelector('[data-testid=query-results]');", attempts=LONG)
    wait_text(ctx, "3 columns · 3 sample rows")
    cells = ctx.session.execute(
        """
        return [...document.querySelectorAll('[data-testid=query-results] tbody tr:first-child td')].map((t) => t.textContent);
    """
    )
    check(cells == ["ada@example.com", "Ada Lovelace", "—"], f"first row {cells}")
    shot(ctx, "2-query")
    ctx.session.wait_for(PRESS_TAB, "Select Tables")
    ctx.session.wait_for("return !!document.querySelector('[data-table=\"shop.orders\"]');")


def case_wizard_mapping_rename_shows_in_the_preview(ctx):
    next_step(ctx)
    wait_text(ctx, "Renames & type overrides")
    ctx.session.wait_for("return !!document.querySelector('[aria-label=\"Edit total\"]');", attempts=LONG)
    ctx.session.execute("document.querySelector('[aria-label=\"Edit total\"]').click();")
    set_value(ctx, "[aria-label='Public name of total']", "amount ")
    chip = ctx.session.wait_for(
        """
        const c = document.querySelector('[data-testid=mapping-columns] [data-column=total]');
        return c && c.textContent.includes('amount (total)') ? c.textContent : null;
    """
    )
    check("amount (total)" in chip, f"chip {chip}")
    click(ctx, "[data-column=customer_id] button", "+ Filter")
    wait_text(ctx, "Mandatory")
    drag(ctx, "[data-column=id] .cursor-grab", "[data-zone=zone-sortable]")
    wait_text(ctx, "Default sort")
    shot(ctx, "3-mapping")

    def mapped(d):
        m = d["state"].get("fieldMappingByTable", {}).get("shop.orders", {})
        return (
            d["last_step"] == 3
            and m.get("renames") == {"total": "amount"}
            and m.get("filterable") == ["customer_id"]
            and m.get("sortable") == ["id"]
        )

    d = wait_draft(ctx, STATE["draft"], mapped, "saved with the mapping")
    check(d["name"] == "postgres · orders", f"draft name {d['name']}")


def case_wizard_api_type_names_the_draft(ctx):
    next_step(ctx)
    wait_text(ctx, "Select API Type")
    check(not ctx.session.execute(NEXT_ENABLED), "Next enabled without an API type")
    ctx.session.execute("document.querySelector('[role=radio][aria-label=REST]').click();")
    ctx.session.wait_for(NEXT_ENABLED)
    shot(ctx, "4-api-type")
    wait_draft(
        ctx,
        STATE["draft"],
        lambda d: d["name"] == "postgres · orders (REST)" and d["last_step"] == 4,
        "named after its table and API type",
    )
    next_step(ctx)
    shot(ctx, "5-policy")
    next_step(ctx)
    wait_text(ctx, "Generate Code")
    shot(ctx, "6-generate")
    ctx.session.execute("[...document.querySelectorAll('nav[aria-label=\"Wizard steps\"] button')][4].click();")
    ctx.session.wait_for(AT_STEP, 4)
    # Leave only once the step is saved, so the next cases find it: the footer turns from Saving to
    # Saved when the newest save has settled, and the store then holds step 4.
    ctx.session.wait_for("return document.querySelector('footer').textContent.includes('Saved ');", attempts=LONG)
    wait_draft(ctx, STATE["draft"], lambda d: d["last_step"] == 4 and d["state"]["currentStep"] == 4, "saved at step 4")


def case_wizard_stored_draft_holds_no_password(ctx):
    db = pg()
    reply = ctx.invoke("drafts_get", {"draftId": STATE["draft"]})
    check(reply["ok"], f"drafts_get {reply}")
    state = reply["value"]["state"]
    check(
        state["dbConfig"]
        == {"host": db["host"], "port": db["port"], "database": db["db"], "username": db["user"], "useSsl": False},
        f"stored connection {state['dbConfig']}",
    )
    check(db["password"] not in json.dumps(reply["value"]), "the password is in the stored draft")
    check(state["insecureAck"]["reason"] == "user_disabled", f"ack {state['insecureAck']}")


def case_wizard_leaving_and_coming_back_resumes_the_draft(ctx):
    click(ctx, "a", "History")
    ctx.session.wait_for("return !document.querySelector('[data-testid=kessop-page]');")
    ctx.session.execute(
        """
        history.pushState(null, '', '/kessop?draftId=' + arguments[0]);
        dispatchEvent(new PopStateEvent('popstate'));
    """,
        STATE["draft"],
    )
    ctx.session.wait_for("return !!document.querySelector('[data-testid=kessop-page]');", attempts=LONG)
    ctx.session.wait_for(AT_STEP, 4, attempts=LONG)
    wait_text(ctx, "Select API Type")
    # The connection is not open again until the password is re-entered.
    ctx.session.execute("[...document.querySelectorAll('nav[aria-label=\"Wizard steps\"] button')][1].click();")
    wait_text(ctx, "Reconnect to continue")
    wait_text(ctx, "Passwords aren't saved with drafts — re-enter to fetch tables and generate.")
    shot(ctx, "1-reconnect-banner")


def case_wizard_reload_restores_the_state_and_reconnects(ctx):
    db = pg()
    ctx.session.navigate(ctx.app_url(f"/kessop?draftId={STATE['draft']}"))
    ctx.wait_bridge()
    ctx.session.wait_for("return !!document.querySelector('[data-testid=kessop-page]');", attempts=LONG)
    ctx.session.wait_for(AT_STEP, 4, attempts=LONG)
    ctx.session.execute("[...document.querySelectorAll('nav[aria-label=\"Wizard steps\"] button')][1].click();")
    click(ctx, "button", "Reconnect database", attempts=LONG)
    wait_text(ctx, "Enter the password for this connection to continue.")
    shot(ctx, "1-reconnect-dialog")
    set_value(ctx, "#reconnect-password", db["password"])
    click(ctx, "button", "Connect")
    wait_text(ctx, "Connection successful")
    # The restored table choice is there again, with its columns.
    ctx.session.execute("[...document.querySelectorAll('nav[aria-label=\"Wizard steps\"] button')][2].click();")
    ctx.session.wait_for(
        "return !!document.querySelector('[data-table=\"shop.orders\"] [data-testid=columns-panel]');", attempts=LONG
    )
    wait_text(ctx, "3 / 4 selected")
    shot(ctx, "2-resumed")
    # And the mapping with it.
    ctx.session.execute("[...document.querySelectorAll('nav[aria-label=\"Wizard steps\"] button')][3].click();")
    wait_text(ctx, "amount (total)")
    shot(ctx, "3-resumed")
