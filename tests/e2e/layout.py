"""The layout check of the real window: run in the page, it lists every element of the main area
that is cut without a scroll bar, runs out of a box that does not scroll, or reaches under the
header or footer. Editors and terminals (Monaco, CodeMirror, xterm) draw their own insides and are
judged as one box."""

LAYOUT_PROBLEMS = r"""
const main = document.querySelector('[data-testid=app-frame] main');
if (!main) return ['no main area'];
// The frame's own bars: pages hold headers and footers of their own.
const header = document.querySelector('[data-testid=app-frame] > header');
const footer = document.querySelector('[data-testid=app-frame] > footer');
if (!header || !footer) return ['no frame header or footer'];
const SLACK = 2;
const LEAVES = '.monaco-editor, .xterm, .CodeMirror, .cm-editor, svg, canvas, iframe';
const problems = [];
const name = (e) => {
  const id = e.id ? '#' + e.id : '';
  const test = e.dataset && e.dataset.testid ? `[${e.dataset.testid}]` : '';
  const cls = typeof e.className === 'string' ? '.' + e.className.trim().split(/\s+/).slice(0, 3).join('.') : '';
  const text = (e.innerText || '').trim().slice(0, 40).replace(/\s+/g, ' ');
  return `${e.tagName.toLowerCase()}${id}${test}${cls} "${text}"`;
};
const overlapsBar = (r) =>
  [header, footer].some((bar) => bar && r.top < box(bar).bottom - SLACK && r.bottom > box(bar).top + SLACK);
const shown = (e) => {
  const s = getComputedStyle(e);
  if (s.display === 'none' || s.visibility === 'hidden') return false;
  // A fixed box escapes every clip: it must keep clear of the header and footer by itself.
  if (s.position === 'fixed') {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && overlapsBar(r)) problems.push(`${name(e)} is fixed over the header or footer`);
    return false;
  }
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const box = (e) => e.getBoundingClientRect();
const mainBox = box(main);
for (const bar of [header, footer]) {
  if (!bar) continue;
  const b = box(bar);
  if (mainBox.top < b.bottom - SLACK && mainBox.bottom > b.top + SLACK)
    problems.push(`main area (${Math.round(mainBox.top)}..${Math.round(mainBox.bottom)}) overlaps ${bar.tagName.toLowerCase()} (${Math.round(b.top)}..${Math.round(b.bottom)})`);
}
// The frame fills the window exactly: a window that scrolls moves the header and footer away.
const doc = document.scrollingElement || document.documentElement;
if (doc.scrollHeight > innerHeight + SLACK || doc.scrollWidth > innerWidth + SLACK || doc.scrollTop > 0)
  problems.push(`the window itself scrolls (${doc.scrollWidth}x${doc.scrollHeight} in ${innerWidth}x${innerHeight})`);
// The nearest ancestor that clips in each axis, up to the main area.
function clipper(e, axis) {
  for (let p = e.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p)[axis === 'x' ? 'overflowX' : 'overflowY'];
    if (o !== 'visible') return { el: p, scrolls: o === 'auto' || o === 'scroll' };
    if (p === main) break;
  }
  return { el: main, scrolls: true };
}
const walker = document.createTreeWalker(main, NodeFilter.SHOW_ELEMENT);
const skip = new Set();
for (let e = walker.nextNode(); e; e = walker.nextNode()) {
  if ([...skip].some((s) => s.contains(e))) continue;
  if (!shown(e)) { skip.add(e); continue; }
  if (e.matches(LEAVES)) skip.add(e);
  // Screen-reader text is clipped on purpose.
  const s = getComputedStyle(e);
  if (s.position === 'absolute' && e.getBoundingClientRect().width <= 1) continue;
  const r = box(e);
  for (const axis of ['x', 'y']) {
    const c = clipper(e, axis);
    const cb = box(c.el);
    const [lo, hi, clo, chi] = axis === 'x' ? [r.left, r.right, cb.left, cb.right] : [r.top, r.bottom, cb.top, cb.bottom];
    if (c.scrolls && c.el !== main) continue;  // the box scrolls: what runs out of it is reachable
    if (c.el === main && c.scrolls) {
      // The main area scrolls too, but nothing may run out of it sideways unseen, and no box may
      // reach past it while the main area itself cannot scroll there.
      if (axis === 'x' && (lo < clo - SLACK || hi > chi + SLACK) && main.scrollWidth <= main.clientWidth + SLACK)
        problems.push(`${name(e)} runs out of the main area sideways (${Math.round(lo)}..${Math.round(hi)} of ${Math.round(clo)}..${Math.round(chi)})`);
      continue;
    }
    // A box wholly outside a clipping one is hidden on purpose (editors park their tools there);
    // one that is partly shown is cut.
    const partly = hi > clo + SLACK && lo < chi - SLACK;
    if (partly && (lo < clo - SLACK || hi > chi + SLACK)) {
      // Text cut with an ellipsis is meant to be cut.
      if (getComputedStyle(c.el).textOverflow === 'ellipsis' && c.el.children.length === 0) continue;
      problems.push(`${name(e)} is cut by ${name(c.el)} (${axis} ${Math.round(lo)}..${Math.round(hi)} of ${Math.round(clo)}..${Math.round(chi)})`);
    }
  }
  // A box that does not clip must hold its children: one that runs out of it is drawn over what
  // follows (a list past the bottom of its card).
  const parent = e.parentElement;
  if (parent && parent !== main && s.position !== 'absolute' && !s.display.startsWith('inline') && s.display !== 'contents') {
    const ps = getComputedStyle(parent);
    const pb = box(parent);
    if (ps.overflowY === 'visible' && ps.display !== 'contents' && r.bottom > pb.bottom + SLACK && r.top < pb.bottom)
      problems.push(`${name(e)} runs out of the bottom of ${name(parent)} (${Math.round(r.bottom)} > ${Math.round(pb.bottom)})`);
    if (ps.overflowX === 'visible' && ps.display !== 'contents' && r.right > pb.right + SLACK && r.left < pb.right)
      problems.push(`${name(e)} runs out of the side of ${name(parent)} (${Math.round(r.right)} > ${Math.round(pb.right)})`);
  }
  if (problems.length > 40) break;
}
return problems;
"""
