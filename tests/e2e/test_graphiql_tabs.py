"""GraphiQL's editor tools in the real program, over a running GraphQL preview: once they open just
after a query was typed, the Variables and Headers tabs take the first pointer click, at 1280x800
and 800x600. Monaco lays the operation editor out again a few frames after the tools open; until
then its horizontal scrollbar (shown while typing) stands where the tabs now are."""
from pagekit import check, db_config, ok, shot, signed_in_page
from test_testers import OPEN_DOCS, start_server

SLOW = 1200
CTRL = "\ue009"
DELETE = "\ue017"
DOCS = "[data-testid=graphql-docs]"
# Long enough to scroll the operation editor sideways, which shows its horizontal scrollbar.
QUERY = "{ orders(limit: 2) { id customer_id total status placed_on } orders_by_key_field_name: orders { id } }"

# Opens the tools and, on each of the next frames, names what a pointer at each tab's centre
# would reach and where the tab stands.
OPEN_TOOLS_AND_PROBE = """
const [docs, done] = arguments;
const seen = [];
let frame = 0;
const probe = () => {
  for (const tab of document.querySelectorAll(`${docs} .graphiql-var-headers-strip .graphiql-segmented-control-option`)) {
    const r = tab.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    seen.push({
      frame, tab: tab.textContent.trim(), at: [Math.round(r.left), Math.round(r.top)],
      hit: tab.contains(hit) ? 'the tab' : hit ? hit.tagName + '.' + [...hit.classList].join('.') : 'nothing',
    });
  }
  if (++frame < 12) requestAnimationFrame(probe); else done(seen);
};
// The tools open at the bottom of GraphiQL's box: that is what a user scrolls to.
document.querySelector(docs).scrollIntoView({ block: 'end' });
document.querySelector(`${docs} [aria-label="Show editor tools"]`).click();
probe();
"""
TAB = """
return [...document.querySelectorAll(`${arguments[0]} .graphiql-segmented-control-option`)]
  .find((t) => t.textContent.trim() === arguments[1]) || false;
"""
CHECKED = "return document.querySelector(`${arguments[0]} input[value=${arguments[1]}]`)?.checked === true;"


def type_query(s):
    area = s.find(f"{DOCS} .graphiql-query-editor .monaco-editor textarea")
    s.send_keys(area, CTRL + "a" + CTRL + DELETE + QUERY)
    s.wait_for(f"return !!document.querySelector('{DOCS} .graphiql-query-editor .scrollbar.horizontal.visible');")


def hide_tools(s):
    s.execute(f"document.querySelector(\"{DOCS} [aria-label='Hide editor tools']\")?.click();")
    s.wait_for(f"return !!document.querySelector(\"{DOCS} [aria-label='Show editor tools']\");")


def real_click(s, element):
    """A pointer click through the driver at the element's centre: whatever covers it gets it."""
    ref = element if isinstance(element, str) else next(iter(element.values()))
    s._call("POST", f"/element/{ref}/click", {})


def case_graphiql_tabs_take_the_first_click_after_typing(ctx):
    db = db_config()
    signed_in_page(ctx, "/history")
    gen_id, _ = start_server(ctx, db, "graphql", "orders", "shop")
    s = ctx.session
    try:
        s.navigate(ctx.app_url(f"/history/{gen_id}"))
        ctx.wait_bridge()
        s.wait_for(OPEN_DOCS, attempts=SLOW)
        s.wait_for(
            f"return !!document.querySelector('{DOCS} .graphiql-query-editor .monaco-editor textarea');", attempts=SLOW
        )
        for width, height in ((1280, 800), (800, 600)):
            s.set_window_rect(width=width, height=height)
            s.wait_for("return innerWidth <= arguments[0] && innerWidth >= arguments[0] - 20;", width)
            # Every frame after the tools open: nothing covers either tab, and neither moves.
            hide_tools(s)
            type_query(s)
            seen = s.execute_async(OPEN_TOOLS_AND_PROBE, DOCS)
            covered = [x for x in seen if x["hit"] != "the tab"]
            check(not covered, f"{width}x{height}: covered {covered}")
            for name in ("Variables", "Headers"):
                places = {tuple(x["at"]) for x in seen if x["tab"] == name}
                check(len(places) == 1, f"{width}x{height}: {name} moved {places}")
            # A user's first clicks right after opening them, as a pointer makes them.
            for round_ in range(3):
                hide_tools(s)
                type_query(s)
                real_click(s, s.find(f"{DOCS} [aria-label='Show editor tools']"))
                for name, value in (("Headers", "headers"), ("Variables", "variables")):
                    real_click(s, s.wait_for(TAB, DOCS, name))
                    check(s.execute(CHECKED, DOCS, value), f"{width}x{height} round {round_}: {name} not chosen")
            shot(ctx, f"graphiql-tools-{width}x{height}")
    finally:
        s.set_window_rect(width=1280, height=800)
        ok(ctx, "servers_stop", {"generationId": gen_id})
