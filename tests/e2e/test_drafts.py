"""Drafts, trash and cloud pickups in the real program, against the stand-in sidecar and the test
PostgreSQL: a deleted draft comes back from the trash; a run link handed over by a second process
opens the pickup pages with the link's hints, and their Run preview serves the picked-up bundle."""
import os
import pathlib
import subprocess
import urllib.error
import urllib.request

from test_deep_link import bundle_site
from pagekit import CLICK_TEXT, HAS_TEXT, SET_VALUE, check, db_config, ok, shot, signed_in_page, wait_text
from pagekit import click as click_now
from test_wizard import LONG

FIELD = "const el = document.querySelector(arguments[0]); return el ? el.value : null;"
DRAFTS_BADGE = """
const a = [...document.querySelectorAll('nav a')].find((a) => a.getAttribute('href') === '/drafts');
return !!a && a.textContent === arguments[0];
"""


def click(ctx, selector, text):
    click_now(ctx, selector, text, attempts=LONG)


def wait_path(ctx, path):
    ctx.session.wait_for("return location.pathname + location.search === arguments[0];", path, attempts=LONG)


def wait_badge(ctx, text):
    check(ctx.session.wait_for(DRAFTS_BADGE, text, attempts=LONG), f"the sidebar item does not read {text!r}")


def save_draft(ctx, draft_id, name, state, last_step):
    ok(
        ctx,
        "drafts_save",
        {
            "payload": {
                "draft_id": draft_id,
                "name": name,
                "state": state,
                "revision": 1,
                "base_revision": 0,
                "last_step": last_step,
            }
        },
    )


def case_a_draft_moved_to_the_trash_is_restored(ctx):
    signed_in_page(ctx, "/history")
    save_draft(
        ctx,
        "e2e-d-orders",
        "Orders API",
        {
            "selectedDb": "postgres",
            "selectedTables": ["shop.orders"],
            "selectedSchemas": ["shop"],
            "selectedApiType": "rest",
            "dbConfig": {"host": "db.internal", "database": "shop", "username": "app"},
            "generated": True,
            "bundleName": "",
        },
        7,
    )
    save_draft(ctx, "e2e-d-new", "Untitled draft", {"selectedDb": "mysql", "selectedTables": []}, 0)

    # The index leads to the list when drafts exist and resuming is off.
    ctx.session.navigate(ctx.app_url("/"))
    ctx.wait_bridge()
    wait_path(ctx, "/drafts")
    wait_text(ctx, "Orders API")
    wait_badge(ctx, "Drafts2")
    card = "[data-draft-id='e2e-d-orders']"
    text = ctx.session.execute("return document.querySelector(arguments[0]).innerText;", card)
    for part in ("postgres · db.internal/shop · 1 table · REST", "needs regen", "needs reconnect", "Step 8 of 9"):
        check(part in text, f"card lacks {part!r}: {text!r}")
    check(ctx.session.execute(HAS_TEXT, "0 drafts in trash"), "trash count")
    click(ctx, card + " button[aria-label=expand]", "")
    wait_text(ctx, "re-enter on resume")
    shot(ctx, "drafts-list")

    click(ctx, card + " button", "Delete")
    wait_text(ctx, "1 draft in trash")
    ctx.session.wait_for("return !document.querySelector(arguments[0]);", "[data-draft-id='e2e-d-orders']")
    wait_badge(ctx, "Drafts1")
    click(ctx, "a", "View trash")
    wait_path(ctx, "/drafts/trash")
    wait_text(ctx, "Deleted · permanent in 30 days")
    check(ctx.session.execute(HAS_TEXT, "Orders API"), "the deleted draft is not in the trash")
    shot(ctx, "drafts-trash")

    click(ctx, "[data-testid=trash-row] button", "Restore")
    wait_text(ctx, "Trash is empty.")
    click(ctx, "a", "Back to drafts")
    wait_path(ctx, "/drafts")
    ctx.session.wait_for("return !!document.querySelector(arguments[0]);", card, attempts=LONG)
    wait_text(ctx, "0 drafts in trash")
    listed = ok(ctx, "drafts_list", {"includeDeleted": True})["drafts"]
    restored = [d for d in listed if d["draft_id"] == "e2e-d-orders"]
    check(restored and not restored[0]["deleted_at"], f"the backend still holds it deleted: {restored}")


def case_a_run_link_opens_the_pickup_with_its_hints_and_runs_that_bundle(ctx):
    if "CORVANE_TEST_PG_HOST" not in os.environ:
        raise AssertionError("the test command's PostgreSQL is not running (CORVANE_TEST_PG_HOST unset)")
    db = db_config()
    signed_in_page(ctx, "/drafts")
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": db})
    cloud = ok(ctx, "gen_generate", {"apiType": "rest", "tableName": "customers", "schema": "shop"})
    archive = pathlib.Path(cloud["artifact_path"]).read_bytes()

    gen_id = "e2e-pick-1"
    hints = (
        f"dbKind=postgres&dbHost={db['host']}&dbPort={db['port']}&dbDatabase={db['database']}"
        f"&dbUser={db['username']}&dbUseSsl=false"
    )
    with bundle_site(archive) as url:
        link = f"corvane://run?downloadUrl={url}&generationId={gen_id}&type=rest&{hints}"
        second = subprocess.run([ctx.binary, link], env=ctx.env, timeout=60, capture_output=True)
        check(second.returncode == 0, f"second process exited with {second.returncode}: {second.stderr[-2000:]}")
        wait_path(ctx, f"/cloud-pickup/{gen_id}")
    # A bundle of the same table and type made here after the pickup: Run preview must not serve it.
    local = ok(ctx, "gen_generate", {"apiType": "rest", "tableName": "customers", "schema": "shop"})
    check(local["generation_id"] != gen_id, f"generation {local}")

    wait_text(ctx, 'Bundle "customers" — REST')
    check(ctx.session.execute(HAS_TEXT, f"From Cloud · {gen_id}"), "no pickup badge")
    check(ctx.session.execute(HAS_TEXT, "Bundle path:"), "no bundle path")
    shot(ctx, "pickup-landing")

    click(ctx, "a", "Run preview")
    wait_path(ctx, f"/cloud-pickup/{gen_id}/run")
    wait_text(ctx, "Pre-filled from your cloud session — PostgreSQL.")
    ctx.session.wait_for("return !!document.querySelector('#db-host');", attempts=LONG)
    for field, want in (
        ("#db-host", db["host"]),
        ("#db-port", db["port"]),
        ("#db-database", db["database"]),
        ("#db-username", db["username"]),
        ("#db-password", ""),
    ):
        got = ctx.session.execute(FIELD, field)
        check(got == want, f"{field} holds {got!r}, not {want!r}")
    check(
        ctx.session.execute("return document.querySelector('#db-ssl').getAttribute('aria-checked');") == "false",
        "the link's dbUseSsl=false left SSL on",
    )
    shot(ctx, "pickup-run-form")

    check(ctx.session.wait_for(SET_VALUE, "#db-password", db["password"]), "no password field")
    click(ctx, "button", "Run preview")
    wait_text(ctx, "Server URL")
    # The test PostgreSQL has no TLS: the form asks once to accept the plain connection.
    click(ctx, "button", "I understand, continue")
    served = ctx.session.execute(
        "return [...document.querySelectorAll('a')].map((a) => a.textContent).find((t) => t.startsWith('http://localhost:'));"
    )
    check(served, "no server URL")
    ctx.session.execute(
        "document.querySelector('[data-testid=server-status-pill]').scrollIntoView({ block: 'center' });"
    )
    shot(ctx, "pickup-run-started")

    servers = ok(ctx, "servers_list")
    servers = servers.get("servers", servers) if isinstance(servers, dict) else servers
    running = [s for s in servers if s.get("status") == "running" and s.get("server_key") == "customers_rest"]
    check([s["generation_id"] for s in running] == [gen_id], f"served bundles {running}")
    port = served.rsplit(":", 1)[1]
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30) as reply:
            status = reply.status
    except urllib.error.HTTPError as e:
        status = e.code
    check(status < 500, f"the preview answered {status}")

    click(ctx, "button", "Stop server")
    ctx.session.wait_for(CLICK_TEXT.replace("el.click();\n", ""), "button", "Run preview", attempts=LONG)
    check(not ctx.session.execute(HAS_TEXT, "Server URL"), "the URL box stayed after the stop")
    left = [s for s in (ok(ctx, "servers_list").get("servers") or []) if s.get("status") == "running"]
    check(not left, f"servers left running: {left}")
