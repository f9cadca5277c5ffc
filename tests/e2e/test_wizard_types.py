"""Tables as their schemas name them, in the real program against the stand-in and a database of
the test PostgreSQL made for these cases: a public schema with no tables, sales.customer and
crm.customer with different columns, and media.docs. The empty list says where the tables are and
ticks the schema named; the mapping offers a sort on an integer column and not on a json one;
picking both customer tables is refused at once naming both, while each masking card lists its own
columns; unticking a schema takes its tables out of the selection, says so, and leaves no dead end.
Wherever Next or Generate is held on the way, its reason is beside it, in view and uncovered, at
both window sizes."""
import os
import subprocess

from pagekit import HAS_TEXT, check, drag, set_value, shot, signed_in_page, wait_text

LONG = 1200
DATABASE = f"types_e2e_{os.getpid()}"
SETUP = """
CREATE SCHEMA sales; CREATE SCHEMA crm;
CREATE TABLE sales.customer (id integer PRIMARY KEY, region text, prefs json, joined date);
INSERT INTO sales.customer VALUES (1, 'north', '{"mail": true}', '2024-01-02');
CREATE TABLE crm.customer (id integer PRIMARY KEY, email text, since date, score integer);
INSERT INTO crm.customer VALUES (1, 'ada@example.com', '2023-05-06', 7);
CREATE SCHEMA media;
CREATE TABLE media.docs (id integer PRIMARY KEY, title text, body text);
"""
SHARED = "Tables sales.customer and crm.customer share the name customer: a bundle can serve only one of them"

STEP = "const c = document.querySelector('[data-testid=step-content]'); return c ? Number(c.dataset.step) : null;"
AT_STEP = "const c = document.querySelector('[data-testid=step-content]'); return !!c && Number(c.dataset.step) === arguments[0];"
NEXT_ENABLED = "const b = document.querySelector('[data-testid=wizard-next]'); return !!b && !b.disabled;"
ELEMENT = """
const [selector, text] = arguments;
return [...document.querySelectorAll(selector)].find((e) => text === null || e.textContent.trim() === text) || false;
"""


def psql(sql, database="postgres"):
    env = dict(os.environ, PGPASSWORD=os.environ["CORVANE_TEST_PG_PASSWORD"])
    command = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", os.environ["CORVANE_TEST_PG_HOST"]]
    command += ["-p", os.environ["CORVANE_TEST_PG_PORT"], "-U", os.environ["CORVANE_TEST_PG_USER"], "-d", database]
    subprocess.run(command, input=sql, text=True, check=True, env=env, capture_output=True)


# The element in the middle of the window, its box the same over two frames and its centre its own:
# a click aimed while the layout still moves lands on whatever comes there.
STEADY = """
const [el, done] = arguments;
el.scrollIntoView({ block: 'center' });
const box = () => JSON.stringify(el.getBoundingClientRect());
const before = box();
requestAnimationFrame(() => requestAnimationFrame(() => {
  const r = el.getBoundingClientRect();
  done(box() === before && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)));
}));
"""


def press(ctx, selector, text=None):
    """A real pointer click through the driver at the element's centre: what covers it gets it."""
    element = ctx.session.wait_for(ELEMENT, selector, text, attempts=LONG)
    check(
        any(ctx.session.execute_async(STEADY, element) for _ in range(LONG)),
        f"{selector} {text!r} never held still uncovered",
    )
    ctx.session._call("POST", f"/element/{next(iter(element.values()))}/click", {})


def goto_step(ctx, index):
    """The step bar's button of a step, pressed."""
    press(ctx, f"nav[aria-label='Wizard steps'] button:nth-of-type({index + 1})")
    ctx.session.wait_for(AT_STEP, index, attempts=LONG)


def next_step(ctx):
    ctx.session.wait_for(NEXT_ENABLED, attempts=LONG)
    before = ctx.session.execute(STEP)
    press(ctx, "[data-testid=wizard-next]")
    ctx.session.wait_for(AT_STEP, before + 1, attempts=LONG)


def masking_columns(ctx, title):
    return ctx.session.wait_for(
        """
        const card = document.querySelector(`[data-mask-table="${arguments[0]}"]`);
        const rows = card ? [...card.querySelectorAll('li[data-column]')].map((li) => li.dataset.column) : [];
        return rows.length ? rows : false;
        """,
        title,
        attempts=LONG,
    )


SIZES = ((800, 600), (1280, 800))
# Next disabled with the reason beside it, all of it inside the window and under nothing (a toast,
# a dialog); arguments[1] asks for what is seen even when it is not so.
HELD = """
const [reason, report] = arguments;
const el = document.querySelector('[data-testid=next-blocked]');
const next = document.querySelector('[data-testid=wizard-next]');
if (!el || !next) return report ? { missing: !el ? 'reason' : 'Next' } : false;
const r = el.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
const seen = {
  text: el.textContent,
  disabled: next.disabled,
  inView: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
  covered: !el.contains(hit),
};
const ok = seen.text === reason && seen.disabled && seen.inView && !seen.covered;
return ok || report ? seen : false;
"""


def set_size(ctx, width, height):
    ctx.session.set_window_rect(width=width, height=height)
    ctx.session.wait_for(
        "return innerWidth <= arguments[0] && innerHeight <= arguments[1] && innerWidth >= arguments[0] - 20;",
        width,
        height,
    )


def held_in_view(ctx, reason, name=None):
    """Next is disabled with `reason` beside it, all of it in the window at both sizes; ends at 1280x800."""
    for width, height in SIZES:
        set_size(ctx, width, height)
        try:
            ctx.session.wait_for(HELD, reason, False, attempts=LONG)
        except AssertionError:
            seen = ctx.session.execute(HELD, reason, True)
            raise AssertionError(f"held for {reason!r} at {width}x{height}: {seen}") from None
        if name:
            shot(ctx, f"{name}-{width}x{height}")


def case_the_empty_schema_names_where_the_tables_are_and_ticks_one(ctx):
    psql(f"DROP DATABASE IF EXISTS {DATABASE}; CREATE DATABASE {DATABASE};")
    psql(SETUP, DATABASE)
    set_size(ctx, 1280, 800)
    signed_in_page(ctx, "/kessop")
    ctx.session.wait_for("return !!document.querySelector('[data-engine=postgres]');", attempts=LONG)
    held_in_view(ctx, "Pick a database engine to continue.")
    press(ctx, "[data-engine=postgres]")
    next_step(ctx)
    held_in_view(ctx, "Validate the connection to continue.")
    env = os.environ
    for field, value in (
        ("host", env["CORVANE_TEST_PG_HOST"]),
        ("port", env["CORVANE_TEST_PG_PORT"]),
        ("database", DATABASE),
        ("username", env["CORVANE_TEST_PG_USER"]),
        ("password", env["CORVANE_TEST_PG_PASSWORD"]),
    ):
        set_value(ctx, f"#db-{field}", value)
    ctx.session.execute("document.querySelector('#db-ssl').click();")
    # Its warning moves the button down: pressed before it shows, the click would miss.
    wait_text(ctx, "Anyone with network access")
    press(ctx, "button", "Validate Connection")
    # The dialog asks first; once it is put off, the reason stays beside Next.
    press(ctx, "button", "Cancel")
    held_in_view(ctx, "Acknowledge the unencrypted connection to continue.")
    press(ctx, "button", "Review")
    press(ctx, "button", "I understand, continue")
    wait_text(ctx, "4 discovered, 1 selected")
    next_step(ctx)
    wait_text(ctx, '0 tables discovered in schema "public"')
    held_in_view(ctx, "Select at least one table to continue.")
    hint = ctx.session.wait_for(
        "const h = document.querySelector('[data-testid=empty-schemas-hint]'); return h ? h.textContent : false;",
        attempts=LONG,
    )
    check(hint == "0 tables in public. Tables are in: crm, media, sales.", f"hint {hint!r}")
    shot(ctx, "types-empty-schema-1280x800")
    set_size(ctx, 800, 600)
    shot(ctx, "types-empty-schema-800x600")
    set_size(ctx, 1280, 800)
    press(ctx, "[data-testid=empty-schemas-hint] button", "sales")
    ctx.session.wait_for("return !!document.querySelector('[data-table=\"sales.customer\"]');", attempts=LONG)
    wait_text(ctx, "1 tables discovered in 2 schemas")
    check(not ctx.session.execute(HAS_TEXT, "Tables are in:"), "the hint stayed with tables listed")


def case_the_mapping_sorts_an_integer_column_and_not_a_json_one(ctx):
    press(ctx, "[data-table='sales.customer'] [role=checkbox]")
    next_step(ctx)
    wait_text(ctx, "Renames & type overrides")

    def buttons(column):
        return ctx.session.wait_for(
            """
            const chip = document.querySelector(`[data-testid=mapping-columns] [data-column="${arguments[0]}"]`);
            return chip ? { buttons: [...chip.querySelectorAll('button')].map((b) => b.textContent.trim()) } : false;
            """,
            column,
            attempts=LONG,
        )["buttons"]

    # Once the columns are read with their types (until then a chip says "unknown").
    ctx.session.wait_for(
        "return document.querySelector('[data-testid=mapping-columns] [data-column=prefs]')?.textContent.includes('json');",
        attempts=LONG,
    )
    check(buttons("id") == ["+ Filter", "+ Sort"], f"id offers {buttons('id')}")
    check(buttons("prefs") == [], f"prefs offers {buttons('prefs')}")
    press(ctx, "[data-zone=zone-sortable] button", "+ Add all")
    sortable = ctx.session.wait_for(
        """
        const zone = document.querySelector('[data-zone=zone-sortable]');
        const names = [...zone.querySelectorAll('[aria-label^="Remove "]')].map((b) => b.getAttribute('aria-label').slice(7));
        return names.length ? names : false;
        """,
        attempts=LONG,
    )
    check(sortable == ["id", "region", "joined"], f"sortable {sortable}")
    # The zone says in place why it left a column out, and why it refuses one dropped on it.
    note = "return document.querySelector('[data-zone=zone-sortable] [data-testid=zone-note]')?.textContent ?? false;"
    check(ctx.session.wait_for(note) == "Left out prefs (json): its type has no order.", "the left-out note")
    shot(ctx, "types-mapping")
    drag(ctx, "[data-column=prefs] .cursor-grab", "[data-zone=zone-sortable]")
    ctx.session.wait_for(
        "return document.querySelector('[data-zone=zone-sortable] [data-testid=zone-note]')?.textContent === arguments[0];",
        "prefs cannot be sorted: json has no order.",
        attempts=LONG,
    )


def case_both_customer_tables_are_refused_and_each_card_keeps_its_columns(ctx):
    next_step(ctx)
    held_in_view(ctx, "Choose an API type to continue.")
    press(ctx, "[role=radio][aria-label=REST]")
    next_step(ctx)
    check(masking_columns(ctx, "sales.customer") == ["id", "region", "prefs", "joined"], "sales card")
    # Back to tick crm too, then to the tables: the second customer table is refused at once.
    goto_step(ctx, 1)
    press(ctx, "[aria-label=crm][role=checkbox]")
    goto_step(ctx, 2)
    ctx.session.wait_for("return !!document.querySelector('[data-table=\"crm.customer\"]');", attempts=LONG)
    # At the smallest window: the reason shows where the table was just picked.
    set_size(ctx, 800, 600)
    press(ctx, "[data-table='crm.customer'] [role=checkbox]")
    wait_text(ctx, SHARED)
    seen = ctx.session.wait_for(
        """
        const note = document.querySelector('[data-table="crm.customer"] [data-testid=shared-name]');
        const bar = document.querySelector('[data-testid=wizard-next]');
        if (!note || !bar) return false;
        const r = note.getBoundingClientRect();
        return { text: note.textContent, inView: r.top >= 0 && r.bottom <= bar.getBoundingClientRect().top };
        """,
        attempts=LONG,
    )
    check(seen == {"text": f"{SHARED}.", "inView": True}, f"the reason {seen}")
    check(not ctx.session.execute(NEXT_ENABLED), "Next enabled with two tables of one name")
    shot(ctx, "types-shared-name-800x600")
    set_size(ctx, 1280, 800)
    shot(ctx, "types-shared-name-1280x800")
    held_in_view(ctx, f"{SHARED}.")
    goto_step(ctx, 3)
    pills = ctx.session.wait_for(
        """
        const nav = [...document.querySelectorAll('[data-testid=mapping-table]')].map((b) => b.textContent.trim());
        return nav.length ? nav : false;
        """,
        attempts=LONG,
    )
    check(pills == ["sales.customer", "crm.customer"], f"mapping tabs {pills}")
    goto_step(ctx, 5)
    check(masking_columns(ctx, "sales.customer") == ["id", "region", "prefs", "joined"], "sales card")
    check(masking_columns(ctx, "crm.customer") == ["id", "email", "since", "score"], "crm card")
    shot(ctx, "types-masking")
    goto_step(ctx, 6)
    wait_text(ctx, f"{SHARED}.")
    check(not ctx.session.execute(NEXT_ENABLED), "Generate enabled with two tables of one name")


def selected_cards(ctx):
    return ctx.session.execute("return [...document.querySelectorAll('[data-table]')].map((e) => e.dataset.table);")


def mapping_pills(ctx):
    return ctx.session.wait_for(
        """
        const pills = [...document.querySelectorAll('[data-testid=mapping-table]')].map((b) => b.textContent.trim());
        return pills.length ? pills : false;
        """,
        attempts=LONG,
    )


def case_the_refusal_then_unticking_its_schema_leaves_no_dead_end(ctx):
    # Held on Generate by the two customer tables: the reason is beside the button at both sizes.
    held_in_view(ctx, f"{SHARED}.", "types-generate-held")
    goto_step(ctx, 2)
    # The table picked first is marked with a reason of its own.
    own = ctx.session.wait_for(
        "const n = document.querySelector('[data-table=\"sales.customer\"] [data-testid=shared-name]'); return n ? n.textContent : false;",
        attempts=LONG,
    )
    check(own == "Shares the name customer with crm.customer: untick one of them.", f"sales card {own!r}")
    # Unticking crm instead of the table takes crm.customer out of the selection.
    goto_step(ctx, 1)
    press(ctx, "[aria-label=crm][role=checkbox]")
    wait_text(ctx, "crm.customer left the selection with its field mapping, masks and access rules")
    shot(ctx, "types-crm-unticked-1280x800")
    goto_step(ctx, 2)
    ctx.session.wait_for("return document.querySelectorAll('[data-table]').length === 1;", attempts=LONG)
    check(selected_cards(ctx) == ["sales.customer"], f"cards {selected_cards(ctx)}")
    wait_text(ctx, "1 tables selected")
    wait_text(ctx, "crm.customer left the selection")
    check(not ctx.session.execute(HAS_TEXT, SHARED), "the refusal stayed")
    check(
        not ctx.session.execute(
            "return !!document.querySelector('[data-testid=shared-name], [data-testid=next-blocked]');"
        ),
        "a card or Next is still held",
    )
    ctx.session.wait_for(NEXT_ENABLED, attempts=LONG)
    set_size(ctx, 800, 600)
    shot(ctx, "types-crm-unticked-tables-800x600")
    set_size(ctx, 1280, 800)
    goto_step(ctx, 6)
    wait_text(ctx, "Generate REST API for sales.customer")
    check(not ctx.session.execute("return !!document.querySelector('[data-testid=next-blocked]');"), "Generate held")
    ctx.session.wait_for(NEXT_ENABLED, attempts=LONG)


def case_unticking_a_schema_drops_its_picked_table_and_generate_counts_what_is_shown(ctx):
    goto_step(ctx, 1)
    press(ctx, "[aria-label=media][role=checkbox]")
    goto_step(ctx, 2)
    press(ctx, "[data-table='media.docs'] [role=checkbox]")
    wait_text(ctx, "2 tables selected")
    goto_step(ctx, 3)
    check(mapping_pills(ctx) == ["sales.customer", "media.docs"], f"pills {mapping_pills(ctx)}")
    goto_step(ctx, 1)
    press(ctx, "[aria-label=media][role=checkbox]")
    wait_text(ctx, "media.docs left the selection with its field mapping, masks and access rules")
    goto_step(ctx, 2)
    ctx.session.wait_for("return document.querySelectorAll('[data-table]').length === 1;", attempts=LONG)
    wait_text(ctx, "1 tables selected")
    wait_text(ctx, "media.docs left the selection")
    shot(ctx, "types-media-unticked-1280x800")
    set_size(ctx, 800, 600)
    shot(ctx, "types-media-unticked-800x600")
    set_size(ctx, 1280, 800)
    goto_step(ctx, 3)
    check(mapping_pills(ctx) == ["customer"], f"pills {mapping_pills(ctx)}")
    goto_step(ctx, 5)
    cards = ctx.session.wait_for(
        """
        const cards = [...document.querySelectorAll('[data-mask-table]')].map((c) => [c.dataset.maskTable, c.firstElementChild.textContent]);
        return cards.length ? cards : false;
        """,
        attempts=LONG,
    )
    # Titled as every other step names the table: one schema, no schema in the name.
    check(cards == [["sales.customer", "customer"]], f"masking cards {cards}")
    goto_step(ctx, 6)
    wait_text(ctx, "1 table(s)")
    press(ctx, "[data-testid=wizard-next]")
    wait_text(ctx, "1 table · 4 columns")
    shot(ctx, "types-generated-1280x800")


def case_the_types_database_goes(ctx):
    psql(f"DROP DATABASE IF EXISTS {DATABASE} WITH (FORCE);")
