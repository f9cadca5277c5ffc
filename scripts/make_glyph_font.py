#!/usr/bin/env python3
"""Writes web/public/fonts/glyphs.woff: the symbols the page's texts carry as icons (the play and
stop signs, arrows, ticks, dots), drawn here so they show whatever fonts the user's system has.
The page's stylesheet puts this font first for these code points only. Run it after changing a
shape or adding a symbol (and add the code point to the unicode-range in web/src/index.css).
Needs python3-fonttools."""
import math
import pathlib

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

OUT = pathlib.Path(__file__).resolve().parent.parent / "web" / "public" / "fonts" / "glyphs.woff"
EM = 1000
STROKE = 70  # half of a line's width


def clockwise(points):
    area = sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]))
    return points if area < 0 else points[::-1]


def hole(points):
    """An inner contour runs the other way round, so it is cut out of the shape around it."""
    return clockwise(points)[::-1]


def circle(cx, cy, r, n=40):
    return clockwise(
        [(cx + r * math.cos(2 * math.pi * i / n), cy + r * math.sin(2 * math.pi * i / n)) for i in range(n)]
    )


def segment(p, q, w=STROKE):
    """A line from p to q as a filled band; joints get round caps from `polyline`."""
    dx, dy = q[0] - p[0], q[1] - p[1]
    length = math.hypot(dx, dy)
    nx, ny = -dy / length * w, dx / length * w
    return clockwise([(p[0] + nx, p[1] + ny), (q[0] + nx, q[1] + ny), (q[0] - nx, q[1] - ny), (p[0] - nx, p[1] - ny)])


def polyline(*points, w=STROKE):
    """Overlapping bands and round joints: the rasteriser fills their union (non-zero winding)."""
    shapes = [segment(p, q, w) for p, q in zip(points, points[1:])]
    shapes += [circle(x, y, w, 16) for x, y in points]
    return shapes


def arc(cx, cy, r, start, end, n=28):
    """Points on a circle from angle `start` to `end`, in degrees."""
    return [
        (
            cx + r * math.cos(math.radians(start + (end - start) * i / n)),
            cy + r * math.sin(math.radians(start + (end - start) * i / n)),
        )
        for i in range(n + 1)
    ]


def refresh():
    # A circle run clockwise from the top right to the top left, an arrow head at its end.
    points = arc(400, 330, 280, 70, -220)
    tip = points[-1]
    heading = math.radians(-220 - 90)  # the tangent where a clockwise run ends
    arms = [(tip[0] - 200 * math.cos(heading + a), tip[1] - 200 * math.sin(heading + a)) for a in (0.75, -0.75)]
    return polyline(*points, w=55) + polyline(arms[0], tip, arms[1], w=55)


# code point -> (advance width, contours)
GLYPHS = {
    0x23F9: (800, [clockwise([(100, 30), (100, 630), (700, 630), (700, 30)])]),  # stop
    0x25B6: (840, [clockwise([(120, -10), (120, 670), (740, 330)])]),  # play
    0x25CF: (800, [circle(400, 330, 300)]),  # filled dot
    0x25CB: (800, [circle(400, 330, 300), hole(circle(400, 330, 225))]),  # ring
    0x2713: (840, polyline((110, 330), (320, 110), (730, 620))),  # tick
    0x2192: (880, polyline((90, 330), (780, 330)) + polyline((520, 590), (780, 330), (520, 70))),  # right
    0x2197: (840, polyline((130, 40), (690, 600)) + polyline((300, 600), (690, 600), (690, 210))),  # up right
    0x27F3: (800, refresh()),  # clockwise gapped circle arrow
}


def draw(contours):
    pen = TTGlyphPen(None)
    for pts in contours:
        pen.moveTo(tuple(round(c) for c in pts[0]))
        for p in pts[1:]:
            pen.lineTo(tuple(round(c) for c in p))
        pen.closePath()
    return pen.glyph()


def main():
    names = [".notdef"] + [f"uni{cp:04X}" for cp in GLYPHS]
    fb = FontBuilder(EM, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({cp: f"uni{cp:04X}" for cp in GLYPHS})
    glyphs = {".notdef": TTGlyphPen(None).glyph()}
    metrics = {".notdef": (500, 0)}
    for cp, (advance, contours) in GLYPHS.items():
        name = f"uni{cp:04X}"
        glyphs[name] = draw(contours)
        metrics[name] = (advance, round(min(x for c in contours for x, _ in c)))
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=900, descent=-250)
    fb.setupNameTable({"familyName": "Corvane Glyphs", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=900, sTypoDescender=-250, usWinAscent=900, usWinDescent=250)
    fb.setupPost()
    fb.font.flavor = "woff"
    OUT.parent.mkdir(parents=True, exist_ok=True)
    fb.save(str(OUT))
    print(f"wrote {OUT} ({OUT.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
