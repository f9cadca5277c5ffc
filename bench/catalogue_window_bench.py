#!/usr/bin/env python3
"""The table list of the wizard's data-source step in the real window, on a wide schema against
a 4-table one in the same database: from a press of Refresh (the schema cache bypassed, so
db_tables runs) to the list painted again. The two schemas alternate round by round; the figure
is the median of the rounds. Makes its own database (5,000 tables on PostgreSQL, 2,000 on MariaDB)
and drops it after. Run inside a display with the scratch server of scripts/pg.sh or mysql.sh:
  xvfb-run -a -s "-screen 0 1600x1200x24" /usr/bin/python3 bench/catalogue_window_bench.py \
      [--engine postgres|mysql] [--tables 5000] [--rounds 3] [--binary build/src/shell/gtk/corvane_pelmora]
Targets: the wide list <= 2x the 4-table one and under 300 ms."""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import sys
import time
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "standin"))
import sidecar_client as sc  # noqa: E402
from own_program import fresh_user  # noqa: E402
from pagekit import CLICK_TEXT, SET_VALUE, b64url  # noqa: E402
from test_wizard import AT_STEP  # noqa: E402
from webdriver import Driver  # noqa: E402

FEW = 4

NEXT = """
const b = document.querySelector('[data-testid=wizard-next]');
if (!b || b.disabled) return false;
b.click();
return true;
"""
# Presses Refresh and answers the milliseconds until the list is back and painted: the spinner
# shows first (watched by a mutation observer, so a short one is not missed), then the rows.
REFRESH = """
const done = arguments[0];
const content = document.querySelector('[data-testid=step-content]');
const spinning = () => content.innerText.includes('Querying database schema');
let spun = false, t0 = 0;
const check = () => {
  if (!spun && spinning()) spun = true;
  if (spun && !spinning() && document.querySelector('[data-table]')) {
    observer.disconnect();
    requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
  }
};
setTimeout(() => { observer.disconnect(); done(`the list did not come back (spinner seen: ${spun})`); }, 45000);
const observer = new MutationObserver(check);
observer.observe(content, { childList: true, subtree: true, characterData: true });
const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Refresh' && !b.disabled);
t0 = performance.now();
button.click();
"""
# Chooses or drops a schema on the connection step and answers once the tables of the new choice
# have loaded: the footer's "Loading tables..." has come and gone.
TOGGLE = """
const [schema, done] = arguments;
const loading = () => document.body.innerText.includes('Loading tables...');
let seen = false;
const observer = new MutationObserver(() => {
  if (!seen && loading()) seen = true;
  if (seen && !loading()) { observer.disconnect(); done(null); }
});
// A choice the schema cache already holds (a write still on its way can leave one) loads nothing.
setTimeout(() => { if (!seen) { observer.disconnect(); done(null); } }, 3000);
setTimeout(() => { observer.disconnect(); done(`the tables of ${schema} are still loading`); }, 45000);
observer.observe(document.body, { childList: true, subtree: true, characterData: true });
document.querySelector(`[aria-label="${schema}"][role=checkbox]`).click();
"""
LISTED = """
const content = document.querySelector('[data-testid=step-content]');
const refresh = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Refresh');
return !!content && !content.innerText.includes('Querying database schema') && !!document.querySelector('[data-table]')
  && !!refresh && !refresh.disabled;
"""


def wait(session, script, *args, attempts=2400):
    if not session.wait_for(script, *args, attempts=attempts):
        raise RuntimeError(f"timed out: {script[:60]!r} {args}")


def make_database(engine, name, tables):
    """(connection settings, (wide schema, few schema)), both beside the schema chosen at first."""
    columns = (
        "id serial PRIMARY KEY, name text, qty integer, price numeric(10,2), tags text[], made timestamptz"
        if engine == "postgres"
        else "id int AUTO_INCREMENT PRIMARY KEY, name text, qty int, price decimal(10,2), tags json, made datetime"
    )

    def creates(schema, numbers):
        return "".join(f"CREATE TABLE {schema}.t{i} ({columns});" for i in numbers)

    if engine == "postgres":
        admin = sc.pg_connect("postgres")
        with admin.cursor() as cur:
            cur.execute(f"CREATE DATABASE {name}")
        admin.close()
        conn = sc.pg_connect(name)
        with conn.cursor() as cur:
            cur.execute("CREATE SCHEMA wide; CREATE SCHEMA few;")
            for start in range(0, tables, 500):
                cur.execute(creates("wide", range(start, min(tables, start + 500))))
            cur.execute(creates("few", range(FEW)) + "ANALYZE")
        conn.close()
        return dict(sc.pg_settings(), database=name), ("wide", "few")
    # Databases are MariaDB's schemas: two beside the connected one.
    sc.mysql_admin(f"CREATE DATABASE {name}_wide; CREATE DATABASE {name}_few;")
    sc.mysql_admin(creates(f"{name}_wide", range(tables)) + creates(f"{name}_few", range(FEW)))
    user = sc.mysql_settings()
    for db in (f"{name}_wide", f"{name}_few"):
        sc.mysql_admin(f"GRANT ALL ON {db}.* TO '{user['username']}'@'{user['host']}'")
    return user, (f"{name}_wide", f"{name}_few")


def drop_database(engine, name):
    if engine == "postgres":
        sc.drop_database(name)
    else:
        sc.mysql_admin(f"DROP DATABASE IF EXISTS {name}_wide; DROP DATABASE IF EXISTS {name}_few;")


def signed_in_wizard(session, settings, engine):
    session.wait_for("return document.readyState === 'complete' && !!window.__CORVANE__;", attempts=2400)
    session.execute(
        "localStorage.setItem('corvane_terms_acceptance', JSON.stringify({accepted_at: new Date().toISOString(), version: 1}));"
    )
    claims = {"sub": "bench", "email": "bench@example.com", "exp": int(time.time()) + 86400}
    token = ".".join([b64url(b'{"alg":"HS256"}'), b64url(json.dumps(claims).encode()), "sig"])
    session.execute_async(
        "const [jwt, done] = arguments; window.__CORVANE__.invoke('auth_store_token', {jwt}).then(done, done);",
        json.dumps({"jwt": token, "exp": claims["exp"]}),
    )
    session.navigate("corvane-app://localhost/kessop")
    wait(session, "return !!document.querySelector('[data-engine]');")
    session.execute(f"document.querySelector('[data-engine={engine}]').click();")
    wait(session, NEXT)
    wait(session, AT_STEP, 1)
    for field in ("host", "port", "database", "username", "password"):
        wait(session, SET_VALUE, f"#db-{field}", settings[field])
    session.execute("document.querySelector('#db-ssl').click();")
    wait(session, CLICK_TEXT, "button", "Validate Connection")
    wait(session, CLICK_TEXT, "button", "I understand, continue")
    wait(session, "return !!document.querySelector('[data-testid=schema-list]');")


def toggle_schema(session, schema):
    failed = session.execute_async(TOGGLE, schema)
    if failed:
        raise RuntimeError(failed)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/src/shell/gtk/corvane_pelmora"))
    parser.add_argument("--engine", choices=("postgres", "mysql"), default="postgres")
    parser.add_argument("--tables", type=int, default=None, help="5,000 on PostgreSQL, 2,000 on MariaDB")
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()
    tables = opts.tables or (5000 if opts.engine == "postgres" else 2000)
    if (sc.pg_settings() if opts.engine == "postgres" else sc.mysql_settings()) is None:
        sys.exit("start the scratch server first: source scripts/pg.sh; pg_start (or scripts/mysql.sh)")
    name = f"cat_window_{os.getpid()}"
    work, env = fresh_user(types.SimpleNamespace(workdir=None, env=os.environ), "corvane-bench-")
    env["CORVANE_AUTOMATION"] = "1"
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    driver = None
    try:
        settings, (wide, few) = make_database(opts.engine, name, tables)
        driver = Driver(work / "driver.log", env)
        session = driver.session(str(pathlib.Path(opts.binary).resolve()))
        session.set_script_timeout(600000)
        signed_in_wizard(session, settings, opts.engine)
        # The schema chosen at first (public, or MariaDB's connected database) stays chosen.
        times = {wide: [], few: []}
        for round_no in range(opts.rounds + 1):  # the first round warms both up
            for schema in (few, wide):
                wait(session, AT_STEP, 1)
                toggle_schema(session, schema)
                wait(session, NEXT)
                wait(session, AT_STEP, 2)
                wait(session, LISTED)
                ms = session.execute_async(REFRESH)
                if isinstance(ms, str):
                    raise RuntimeError(ms)
                if round_no:
                    times[schema].append(ms)
                wait(session, CLICK_TEXT, "button", "Back")
                wait(session, AT_STEP, 1)
                toggle_schema(session, schema)
        wide_ms, few_ms = statistics.median(times[wide]), statistics.median(times[few])
        print(f"{opts.engine}: the list in the real window after Refresh (median of {opts.rounds}):")
        print(
            f"  {tables:,} tables: {wide_ms:.0f} ms ({min(times[wide]):.0f}-{max(times[wide]):.0f}); target under 300"
        )
        print(f"  {FEW} tables: {few_ms:.0f} ms ({min(times[few]):.0f}-{max(times[few]):.0f})")
        print(f"  ratio {wide_ms / few_ms:.2f} (target <= 2)")
        session.delete()
    finally:
        if driver is not None:
            driver.close()
        drop_database(opts.engine, name)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
