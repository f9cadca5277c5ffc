"""What a new user meets in the real window: the first screen after sign-in, two styles of one set of
tables as two servers told apart by type and columns, a refused link with its reason, and a save on
a full data folder (a small tmpfs) that says why and keeps the last saved draft."""
import hashlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import uuid

from pagekit import SLOW, check, db_config, ok, shot, signed_in_page
from run import Context
from test_deep_link import _own_user
from webdriver import Driver

ROWS = "return [...document.querySelectorAll('[data-testid=server-row]')].map((r) => r.innerText);"
TOASTS = "return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.innerText);"


def _has_pg():
    if os.environ.get("CORVANE_TEST_PG_HOST"):
        return True
    print("  skipped: CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
    return False


def case_the_first_screen_after_sign_in_is_the_index_target(ctx):
    # The window opens the page as its file: that address must lead somewhere, as "/" does.
    signed_in_page(ctx, "/index.html")
    live = [d for d in ok(ctx, "drafts_list", {"includeDeleted": False})["drafts"] if not d.get("deleted_at")]
    target = "/drafts" if live else "/kessop"
    ctx.session.wait_for("return location.pathname === arguments[0];", target, attempts=SLOW)
    shown = ctx.session.wait_for(
        "return document.querySelector('[data-testid=app-frame] main').innerText.trim();", attempts=SLOW
    )
    check(shown, f"the main area at {target} is empty")
    shot(ctx, "first-screen")


def _auto_bundle_name(tables, api_type):
    # The page's automatic name of a bundle of several tables, with its API type.
    digest = hashlib.sha256(",".join(sorted(tables)).encode()).hexdigest()[:6]
    return f"api_{digest}_{api_type}"


def case_two_styles_of_the_same_tables_are_two_servers_told_apart(ctx):
    if not _has_pg():
        return
    signed_in_page(ctx, "/servers")
    conn = db_config()
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": conn})
    started = {}
    try:
        for api_type in ("rest", "grpc"):
            name = _auto_bundle_name(["customers", "orders"], api_type)
            gen = ok(
                ctx,
                "gen_generate",
                {
                    "apiType": api_type,
                    "tableNames": ["customers", "orders"],
                    "schemas": ["shop", "shop"],
                    "bundleName": name,
                },
            )
            ok(
                ctx,
                "servers_start",
                {
                    "tableName": name,
                    "apiType": api_type,
                    "dbConfig": conn,
                    "generationId": gen["generation_id"],
                    "displayName": name,
                },
            )
            started[api_type] = (gen["generation_id"], name)
        for api_type, (_, name) in started.items():
            ctx.session.wait_for(
                "return [...document.querySelectorAll('[data-testid=server-row]')].some((r) => r.innerText.includes(arguments[0]));",
                name,
                attempts=SLOW,
            )
        rows = [r for r in ctx.session.execute(ROWS) if any(n in r for _, n in started.values())]
        check(len(rows) == 2 and rows[0] != rows[1], f"rows {rows}")
        for api_type, (_, name) in started.items():
            row = next(r for r in rows if name in r)
            check(api_type.upper() in row.split(), f"{api_type} row shows no type: {row!r}")
            # Expanded, each lists its tables with the columns they serve.
            ctx.session.execute(
                "[...document.querySelectorAll('[data-testid=server-row]')].find((r) => r.innerText.includes(arguments[0])).click();",
                name,
            )
            detail = ctx.session.wait_for(
                "const d = document.querySelector('[data-testid=server-detail]');"
                "return d && d.innerText.toUpperCase().includes('API SURFACES') ? d.innerText : null;",
                attempts=SLOW,
            )
            check("2 TABLES · 8 COLUMNS" in detail.upper(), f"{api_type} detail: {detail!r}")
            check("no columns recorded" not in detail, f"{api_type} detail: {detail!r}")
            check("customer_id" in detail and "full_name" in detail, f"{api_type} columns: {detail!r}")
            shot(ctx, f"servers-two-styles-{api_type}")
            ctx.session.execute(
                "[...document.querySelectorAll('[data-testid=server-row]')].find((r) => r.innerText.includes(arguments[0])).click();",
                name,
            )
    finally:
        for gen_id, _ in started.values():
            ctx.invoke("servers_stop", {"generationId": gen_id})


def case_a_refused_link_says_why_in_both_processes(ctx):
    signed_in_page(ctx, "/servers")
    cases = (
        ("corvane://run?downloadUrl=http://127.0.0.1:9/b.zip&type=%3Cb%3Exss%3C/b%3E", "unknown API type: <b>xss</b>"),
        ("corvane://open?x=1", "unknown command: open"),
    )
    for link, reason in cases:
        second = subprocess.run([ctx.binary, link], env=ctx.env, timeout=60, capture_output=True)
        check(second.returncode != 0, f"{link}: the second process exited {second.returncode}")
        check(reason in second.stderr.decode(errors="replace"), f"{link}: stderr {second.stderr[-500:]!r}")
        toast = ctx.session.wait_for(
            "return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.innerText)"
            ".find((t) => t.includes('Link refused') && t.includes(arguments[0])) ?? null;",
            reason,
            attempts=SLOW,
        )
        check("?" not in toast, f"the link's query is shown: {toast!r}")
    # The markup is shown as text, never made into an element.
    check(not ctx.session.execute("return !!document.querySelector('[data-sonner-toast] b');"), "markup rendered")
    # A link that fails only once it is performed (nothing serves the bundle) is shown too.
    accepted = subprocess.run(
        [ctx.binary, "corvane://run?downloadUrl=http://127.0.0.1:9/b.zip&generationId=e2e-refused"],
        env=ctx.env,
        timeout=60,
        capture_output=True,
    )
    check(accepted.returncode == 0, f"a well-formed link was refused at once: {accepted.stderr[-500:]!r}")
    # It reads in the failure's own words, not the program's wording of a failed call.
    toast = ctx.session.wait_for(
        "return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.innerText)"
        '.find((t) => t.includes("Couldn\'t download the bundle")) ?? null;',
        attempts=SLOW,
    )
    check("IPC call failed" not in toast, f"technical words shown: {toast!r}")
    shot(ctx, "link-refused")


FULL_DISK_STATE = {
    "selectedDb": "postgres",
    "currentStep": 2,
    "selectedTables": ["shop.customers"],
    "tableMode": "tables",
}


def _fill(folder):
    """Writes zeros into `folder` until its file system is full; returns the filler's path."""
    filler = folder / "filler"
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    return filler


def case_a_save_on_a_full_data_folder_says_why_and_keeps_the_draft(ctx):
    if os.geteuid() != 0:
        print("  skipped: mounting a small tmpfs needs root")
        return
    work = pathlib.Path(tempfile.mkdtemp(prefix="corvane-e2e-full-"))
    data = work / "sidecar-data"
    data.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(data)], capture_output=True)
    if mounted.returncode != 0:
        print(f"  skipped: mount refused: {mounted.stderr.decode(errors='replace').strip()}")
        shutil.rmtree(work, ignore_errors=True)
        return
    env = dict(_own_user(work), CORVANE_SIDECAR_DATA_DIR=str(data), CORVANE_AUTOMATION="1")
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    driver = Driver(work / "driver.log", env)
    try:
        session = driver.session(ctx.binary)
        try:
            session.set_script_timeout(30000)
            own = Context(session, ctx.binary, env, work)
            own.wait_bridge()
            signed_in_page(own, "/drafts")
            draft_id = str(uuid.uuid4())
            saved = ok(
                own,
                "drafts_save",
                {
                    "payload": {
                        "draft_id": draft_id,
                        "name": "Full disk",
                        "state": FULL_DISK_STATE,
                        "revision": 1,
                        "base_revision": 0,
                        "last_step": 2,
                    }
                },
            )
            filler = _fill(data)
            # Opening the draft at step 2 saves it again two seconds later: the store is full.
            own.session.navigate(own.app_url(f"/kessop?draftId={draft_id}"))
            own.wait_bridge()
            failure = own.session.wait_for(
                "const f = document.querySelector('[data-testid=save-status]');"
                "return f && f.innerText.includes('Save failed') ? f.innerText : null;",
                attempts=SLOW,
            )
            check("database or disk is full" in failure, f"footer: {failure!r}")
            check("Couldn't save draft" in failure, f"footer: {failure!r}")
            shot(own, "save-on-full-disk")
            filler.unlink()
            kept = ok(own, "drafts_get", {"draftId": draft_id})
            check(kept["revision"] == saved["revision"], f"revision {kept['revision']} after a refused save")
            check(kept["state"] == FULL_DISK_STATE, f"state {kept['state']}")
            # With room again the page's retry saves it.
            own.session.wait_for(
                "return /^Saved/.test(document.querySelector('[data-testid=save-status]')?.innerText.trim() ?? '');",
                attempts=SLOW,
            )
            check(ok(own, "drafts_get", {"draftId": draft_id})["revision"] > saved["revision"], "never saved again")
        finally:
            session.delete()
    finally:
        driver.close()
        subprocess.run(["umount", "-l", str(data)], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


def case_leave_the_program_as_found(ctx):
    ctx.invoke("auth_clear_token")
    ctx.session.navigate(ctx.app_url("/"))
    ctx.wait_bridge()
