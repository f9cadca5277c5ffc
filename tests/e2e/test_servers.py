"""Preview servers in the real window against the stand-in and the test PostgreSQL: a generated
bundle's server on the servers page with its live log, LAN exposure and back, its documentation
route with a request tried through the program, and its stop. Skipped without CORVANE_TEST_PG_HOST."""
import os
import pathlib
import sys

from pagekit import HAS_TEXT, SLOW, check, click, db_config, ok, shot, signed_in_page

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "standin"))
from sidecar_client import listening_addresses  # noqa: E402

ROW_TEXT = """
const row = [...document.querySelectorAll('[data-testid=server-row]')].find((r) => r.textContent.includes(arguments[0]));
return row ? row.textContent : null;
"""
# The page shows a stopped server stopped at once; the list then drops it.
STOPPED_OR_GONE = """
const row = [...document.querySelectorAll('[data-testid=server-row]')].find((e) => e.textContent.includes(arguments[0]));
return !row || row.textContent.includes('stopped');
"""
HEADER_QUIET = "return !document.querySelector('header').innerText.includes('running');"


def pg():
    keys = ("HOST", "PORT", "DB", "USER", "PASSWORD")
    values = {k: os.environ.get(f"CORVANE_TEST_PG_{k}") for k in keys}
    return values if values["HOST"] else None


STATE = {}


def case_a_started_server_shows_on_the_servers_page_with_its_live_log(ctx):
    db = pg()
    if db is None:
        print("  skipped: CORVANE_TEST_PG_HOST is not set (scripts/pg.sh pg_start)")
        return
    signed_in_page(ctx, "/servers")
    conn = db_config()
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": conn})
    gen = ok(ctx, "gen_generate", {"apiType": "rest", "tableName": "customers", "schema": "shop"})
    started = ok(
        ctx,
        "servers_start",
        {
            "tableName": "customers",
            "apiType": "rest",
            "dbConfig": conn,
            "generationId": gen["generation_id"],
            "displayName": "Customers e2e",
        },
    )
    STATE.update(gen=gen["generation_id"], port=started["port"], key=started["server_key"])

    # The next poll of the list (at most 5 s) brings it; the header counts it.
    ctx.session.wait_for(ROW_TEXT, "Customers e2e", attempts=SLOW)
    row = ctx.session.execute(ROW_TEXT, "Customers e2e")
    check(f":{started['port']}" in row and "up " in row, f"row {row!r}")
    check(ctx.session.wait_for(HAS_TEXT, "1 server running"), "no header pill")
    click(ctx, "[data-testid=server-row]", row.strip())
    ctx.session.wait_for("return !!document.querySelector('[data-testid=server-detail]');")
    click(ctx, "[data-testid=server-detail] button", "Logs")
    ctx.session.wait_for(
        "return document.querySelector('[data-testid=log-terminal]')?.dataset.following === 'true';", attempts=SLOW
    )
    # A request made once the view follows the log shows up in it.
    probe = "/api/customers?limit=1&sort=email"
    reply = ok(ctx, "servers_proxy_request", {"generationId": STATE["gen"], "method": "GET", "path": probe})
    check(reply["status"] == 200 and "Ada Lovelace" in reply["body"], f"proxy {reply}")
    ctx.session.wait_for(
        "return document.querySelector('[data-testid=log-terminal] .xterm-rows')?.textContent"
        ".includes(arguments[0]);",
        "sort=email",
        attempts=SLOW,
    )
    shot(ctx, "servers-page-log")


def case_exposure_to_lan_shows_the_address_and_back(ctx):
    if "gen" not in STATE:
        return
    ctx.session.execute("localStorage.removeItem('corvane_lan_expose_dialog_ack');")
    ctx.session.execute("document.querySelector('[aria-label=\"Expose to LAN\"]').click();")
    ctx.session.wait_for(HAS_TEXT, "Expose preview to your wifi?")
    shot(ctx, "servers-lan-warning")
    click(ctx, "[role=dialog] button", "Expose to LAN")
    check(ctx.session.wait_for(HAS_TEXT, "Preview exposed to LAN"), "no LAN toast")
    listed = ok(ctx, "servers_list")["servers"]
    mine = next(s for s in listed if s["generation_id"] == STATE["gen"])
    check(mine.get("exposure_mode") == "lan", f"listed {mine}")
    if mine.get("lan_ip"):
        address = f"http://{mine['lan_ip']}:{mine['public_port']}"
        check(ctx.session.wait_for(HAS_TEXT, address, attempts=SLOW), f"LAN address {address} not shown")
        heard = listening_addresses(mine["port"])
        check(heard == {"127.0.0.1", mine["lan_ip"]}, f"the server listens on {heard}, not on {address}")
    check(ctx.session.execute("return localStorage.getItem('corvane_lan_expose_dialog_ack');") == "ack", "no ack")
    shot(ctx, "servers-lan")
    ctx.session.execute("document.querySelector('[aria-label=\"Local only\"]').click();")
    check(ctx.session.wait_for(HAS_TEXT, "Preview back to local-only"), "no local toast")
    ctx.session.wait_for("return !document.body.innerText.includes('LAN: http');", attempts=SLOW)
    heard = listening_addresses(mine["port"])
    check(heard == {"127.0.0.1"}, f"back to local, the server still listens on {heard}")


def case_its_documentation_route_tries_requests_through_the_program(ctx):
    if "gen" not in STATE:
        return
    click(ctx, "[data-testid=server-detail] a", "Docs")
    ctx.session.wait_for(HAS_TEXT, "REST API Documentation — customers", attempts=SLOW)
    ctx.session.wait_for(
        "return document.querySelector('[data-testid=swagger-doc]')?.dataset.proxyTarget === arguments[0]"
        " && !!document.querySelector('.opblock-summary');",
        STATE["gen"],
        attempts=SLOW,
    )
    # Open the list operation, try it out and execute it: the answer comes from the preview server.
    opened = ctx.session.wait_for(
        """
      const op = [...document.querySelectorAll('.opblock-get')]
        .find((e) => /\/customers$/.test(e.querySelector('.opblock-summary-path')?.textContent.trim() ?? ''));
      const control = op?.querySelector('.opblock-summary-control') ?? op?.querySelector('.opblock-summary');
      if (!control) return false;
      control.click();
      return true;"""
    )
    check(opened, "no GET /customers operation")
    shot(ctx, "docs-rest-opened")
    click(ctx, "button", "Try it out", attempts=SLOW)
    click(ctx, "button", "Execute", attempts=SLOW)
    ctx.session.wait_for(
        "return [...document.querySelectorAll('.responses-wrapper .microlight, .responses-wrapper pre')]"
        ".some((e) => e.textContent.includes('Ada Lovelace'));",
        attempts=SLOW,
    )
    # The request shown is the server's own address, reusable outside the window.
    shown = ctx.session.execute("return document.querySelector('.request-url pre')?.textContent ?? '';")
    check(shown.startswith(f"http://127.0.0.1:{STATE['port']}/api/customers"), f"Request URL {shown!r}")
    shot(ctx, "docs-rest")


def case_stopping_shows_it_stopped(ctx):
    if "gen" not in STATE:
        return
    ctx.session.navigate(ctx.app_url("/servers"))
    ctx.wait_bridge()
    ctx.session.wait_for(ROW_TEXT, "Customers e2e", attempts=SLOW)
    click(ctx, "[data-testid=server-row]", ctx.session.execute(ROW_TEXT, "Customers e2e").strip())
    click(ctx, "[data-testid=server-detail] button", "Stop")
    ctx.session.wait_for(STOPPED_OR_GONE, "Customers e2e")
    check(ctx.session.wait_for(HEADER_QUIET), "the header still counts it")
    listed = ok(ctx, "servers_list")["servers"]
    mine = [s for s in listed if s["generation_id"] == STATE["gen"] and s["status"] == "running"]
    check(not mine, f"still running: {mine}")
    shot(ctx, "servers-stopped")


def case_docs_routes_show_their_documents(ctx):
    if pg() is None:
        return
    for path, text in (
        ("/docs/graphql/order_items", "allOrderItemss(limit: 10, offset: 0)"),
        ("/docs/grpc/Order-Items", "package order_items;"),
        ("/docs/soap/customers", "No SOAP preview server is running for"),
        ("/docs/mcp/rls", "MCP — Connect to DB as role"),
        ("/docs/mcp/orders", "python -m orders.orders_stdio"),
    ):
        ctx.session.navigate(ctx.app_url(path))
        ctx.wait_bridge()
        check(ctx.session.wait_for(HAS_TEXT, text, attempts=SLOW), f"{path}: no {text!r}")
        shot(ctx, "docs-" + path.strip("/").replace("/", "-"))


def case_graphql_grpc_and_soap_bundles_start_show_and_stop(ctx):
    db = pg()
    if db is None:
        return
    signed_in_page(ctx, "/servers")
    conn = db_config()
    ok(ctx, "db_connect", {"databaseType": "postgres", "connectionParams": conn})
    started = {}
    for api_type, table in (("graphql", "customers"), ("grpc", "customers"), ("soap", "customers")):
        gen = ok(ctx, "gen_generate", {"apiType": api_type, "tableName": table, "schema": "shop"})
        reply = ok(
            ctx,
            "servers_start",
            {
                "tableName": table,
                "apiType": api_type,
                "dbConfig": conn,
                "generationId": gen["generation_id"],
                "displayName": f"Customers {api_type}",
            },
        )
        check(reply.get("status") == "running" and reply.get("port"), f"{api_type} start {reply}")
        started[api_type] = gen["generation_id"]
    for api_type in started:
        ctx.session.wait_for(ROW_TEXT, f"Customers {api_type}", attempts=SLOW)
        row = ctx.session.execute(ROW_TEXT, f"Customers {api_type}")
        check("up " in row, f"{api_type} row {row!r}")
    check(ctx.session.wait_for(HAS_TEXT, f"{len(started)} servers running", attempts=SLOW), "the header miscounts")
    shot(ctx, "servers-three-styles")

    # The SOAP page reads the running server's WSDL.
    ctx.session.navigate(ctx.app_url("/docs/soap/customers"))
    ctx.wait_bridge()
    check(ctx.session.wait_for(HAS_TEXT, "Service Information", attempts=SLOW), "no SOAP service facts")
    check(ctx.session.execute(HAS_TEXT, "customersService"), "no SOAP service name")
    check(ctx.session.execute("return /Operations \\(\\d+\\)/.test(document.body.innerText);"), "no SOAP operations")
    shot(ctx, "docs-soap-running")

    ctx.session.navigate(ctx.app_url("/servers"))
    ctx.wait_bridge()
    for api_type, gen_id in started.items():
        ok(ctx, "servers_stop", {"generationId": gen_id})
    for api_type in started:
        ctx.session.wait_for(STOPPED_OR_GONE, f"Customers {api_type}", attempts=SLOW)
    check(ctx.session.wait_for(HEADER_QUIET), "the header still counts them")


def case_leave_the_program_as_found(ctx):
    # The cases after these expect the entry page and no session.
    ctx.invoke("auth_clear_token")
    ctx.session.navigate(ctx.app_url("/"))
    ctx.wait_bridge()
