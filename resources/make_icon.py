#!/usr/bin/env -S /usr/bin/python3
"""Draws the Velmo Books icon and writes every artefact derived from it.

Outputs (paths relative to the repository root):
  resources/icon/app-<N>.png  one RGBA PNG per size
  resources/icon/app.grp      RT_GROUP_ICON directory for launcher.rc
  resources/app.ico           the same PNGs, byte for byte, 16..256
  launcher/tray/app_icon.inc  app.ico's images of the tray's sizes, as ICO hex bytes for a C++ array
  resources/icon/<look>-<N>.png, launcher/tray/app_icon_<look>.inc
                              the tray's other looks ("starting", "trouble") at the
                              sizes the notification area uses, and their ICO bytes
  resources/wizard.bmp        the setup's welcome and finish picture (164x314, 24-bit)

Output is deterministic: no PNG metadata, fixed zlib level, no timestamps.
"""
import io
import struct
from pathlib import Path

from PIL import Image, ImageDraw

ROOT = Path(__file__).resolve().parent.parent
RES = ROOT / "resources"
SIZES_ASC = [16, 20, 24, 32, 40, 48, 64, 128, 256]
# What the notification area asks for: the small icon at 100% to 400% scale.
TRAY_SIZES = [16, 20, 24, 32, 40, 48, 64]
SUPERSAMPLE = 8

TEAL = (12, 128, 112, 255)
TEAL_DARK = (7, 92, 81, 255)
WHITE = (255, 255, 255, 255)
# The trouble mark: an amber disc in a white ring with a dark "!", a shape that
# tells without its colour.
AMBER = (240, 160, 0, 255)
INK = (32, 32, 32, 255)


# Small sizes are pixel art: (colour, x0, y0, x1, y1) boxes in whole pixels of a base grid,
# drawn in order over the rounded square, so no edge blurs.
GRID_16 = [
    (TEAL_DARK, 1, 4, 15, 13), (TEAL_DARK, 6, 13, 10, 14),  # cover, dipping at the spine
    (WHITE, 2, 3, 7, 12), (WHITE, 9, 3, 14, 12),              # pages
    (TEAL, 3, 5, 6, 6), (TEAL, 3, 7, 6, 8), (TEAL, 3, 9, 6, 10),        # ledger rules
    (TEAL, 10, 5, 13, 6), (TEAL, 10, 7, 13, 8), (TEAL, 10, 9, 13, 10),
]
# 24 is not a multiple of 16, so it gets its own grid rather than uneven rounding.
GRID_24 = [
    (TEAL_DARK, 1, 6, 23, 19), (TEAL_DARK, 9, 19, 15, 20),
    (WHITE, 3, 4, 11, 17), (WHITE, 13, 4, 21, 17),
    (TEAL, 4, 7, 10, 8), (TEAL, 4, 10, 10, 11), (TEAL, 4, 13, 10, 14),
    (TEAL, 14, 7, 20, 8), (TEAL, 14, 10, 20, 11), (TEAL, 14, 13, 20, 14),
]
# 20 and 40 (125% and 250% scale) get a grid of their own too.
GRID_20 = [
    (TEAL_DARK, 1, 5, 19, 16), (TEAL_DARK, 7, 16, 13, 17),
    (WHITE, 2, 3, 9, 14), (WHITE, 11, 3, 18, 14),
    (TEAL, 3, 6, 8, 7), (TEAL, 3, 8, 8, 9), (TEAL, 3, 10, 8, 11),
    (TEAL, 12, 6, 17, 7), (TEAL, 12, 8, 17, 9), (TEAL, 12, 10, 17, 11),
]
PIXEL_ART = {16: (16, GRID_16), 20: (20, GRID_20), 24: (24, GRID_24), 32: (16, GRID_16),
             40: (20, GRID_20)}


def draw_small(size):
    grid, boxes = PIXEL_ART[size]
    k = SUPERSAMPLE * size // grid  # supersampled pixels per grid unit
    img = Image.new("RGBA", (grid * k, grid * k), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([0, 0, grid * k - 1, grid * k - 1], radius=grid * k * 0.19, fill=TEAL)
    for colour, x0, y0, x1, y1 in boxes:
        d.rectangle([x0 * k, y0 * k, x1 * k - 1, y1 * k - 1], fill=colour)
    return img.resize((size, size), Image.BOX)


def draw_large(size):
    """Same motif with sloped pages; LANCZOS keeps it sharp from large sizes."""
    s, k = size, SUPERSAMPLE
    img = Image.new("RGBA", (s * k, s * k), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)

    def sc(*pts):
        return [(x * s * k, y * s * k) for x, y in pts]

    m = 1 / 32
    d.rounded_rectangle(sc((m, m), (1 - m, 1 - m)), radius=0.2 * s * k, fill=TEAL)
    top, spine_top, bottom, spine_bottom = 0.27, 0.32, 0.70, 0.76
    out_l, out_r, half_gap, cv = 0.15, 0.85, 0.0175, 0.045
    # Cover: a darker band under the pages.
    d.polygon(sc((out_l - cv, top + cv), (0.5, spine_top + cv), (out_r + cv, top + cv),
                 (out_r + cv, bottom + cv), (0.5, spine_bottom + cv), (out_l - cv, bottom + cv)),
              fill=TEAL_DARK)
    inset, rule = 0.07, 0.035
    for sign, outer in ((-1, out_l), (1, out_r)):
        inner = 0.5 + sign * half_gap
        d.polygon(sc((outer, top), (inner, spine_top), (inner, spine_bottom), (outer, bottom)),
                  fill=WHITE)
        # Ledger rules follow the page's slope from outer edge to spine.
        slope = (spine_top - top) / (inner - outer)
        x0, x1 = outer - sign * inset, inner + sign * inset
        for y in (0.42, 0.51, 0.60):
            y0, y1 = y + slope * (x0 - outer), y + slope * (x1 - outer)
            d.polygon(sc((x0, y0), (x1, y1), (x1, y1 + rule), (x0, y0 + rule)), fill=TEAL)
    return img.resize((s, s), Image.LANCZOS)


def draw(size):
    return draw_small(size) if size in PIXEL_ART else draw_large(size)


def linear(c):
    c /= 255
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def luminance(rgb):
    """Relative luminance, as contrast ratios are reckoned."""
    r, g, b = (linear(c) for c in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def grey_of(rgb):
    """The grey of the same luminance, so that the tile keeps its contrast."""
    y = luminance(rgb)
    v = 12.92 * y if y <= 0.0031308 else 1.055 * y ** (1 / 2.4) - 0.055
    return round(v * 255)


def starting(img):
    """The same icon without its colour: a server that does not answer yet."""
    grey = Image.new("RGBA", img.size)
    grey.putdata([(g, g, g, a) for r, gr, b, a in img.getdata() for g in [grey_of((r, gr, b))]])
    return grey


def trouble(img):
    """The icon with the mark in its lower right quarter, in whole pixels of a
    16-unit grid so that its edges stay sharp at every size."""
    size = img.size[0]
    k = SUPERSAMPLE * size // 16 if size % 16 == 0 else SUPERSAMPLE * size / 16
    big = img.resize((round(16 * k), round(16 * k)), Image.NEAREST)
    mark = Image.new("RGBA", big.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(mark)

    def box(x0, y0, x1, y1):
        return [x0 * k, y0 * k, x1 * k - 1, y1 * k - 1]

    d.ellipse(box(7, 7, 16, 16), fill=WHITE)
    d.ellipse(box(8, 8, 15, 15), fill=AMBER)
    d.rectangle(box(11, 9, 12, 12), fill=INK)
    d.rectangle(box(11, 13, 12, 14), fill=INK)
    small = mark.resize((size, size), Image.BOX)
    return Image.alpha_composite(img, small)


LOOKS = {"starting": starting, "trouble": trouble}


def png_bytes(img):
    buf = io.BytesIO()
    img.save(buf, "PNG", optimize=False, compress_level=9)
    return buf.getvalue()


def ico_bytes(pngs):
    """ICONDIR + 16-byte entries + PNG payloads, in ascending size order."""
    out = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    body = b""
    for size, data in pngs:
        dim = size % 256  # 0 means 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def grp_bytes(pngs_desc):
    """GRPICONDIR + 14-byte entries; entry i refers to RT_ICON id i+1."""
    out = struct.pack("<HHH", 0, 1, len(pngs_desc))
    for i, (size, data) in enumerate(pngs_desc, 1):
        dim = size % 256
        out += struct.pack("<BBBBHHIH", dim, dim, 0, 0, 1, 32, len(data), i)
    return out


def inc_text(data):
    lines = [", ".join(f"0x{b:02x}" for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    return ",\n".join(lines) + "\n"


# The picture beside the setup's welcome and finish pages, at the size the
# setup tool's pages show it at 96 DPI: the icon's book on a teal panel.
WIZARD_SIZE = (164, 314)


def draw_wizard():
    w, h = WIZARD_SIZE
    panel = Image.new("RGB", (w, h))
    d = ImageDraw.Draw(panel)
    for y in range(h):  # a quiet vertical shade from the icon's teal to its dark teal
        t = y / (h - 1)
        d.line([(0, y), (w - 1, y)],
               fill=tuple(round(a + (b - a) * t) for a, b in zip(TEAL[:3], TEAL_DARK[:3])))
    book = draw_large(128)
    panel.paste(book, ((w - 128) // 2, 40), book)
    return panel


def main():
    (RES / "icon").mkdir(parents=True, exist_ok=True)
    pngs = []
    for size in SIZES_ASC:
        data = png_bytes(draw(size))
        (RES / "icon" / f"app-{size}.png").write_bytes(data)
        pngs.append((size, data))
    ico = ico_bytes(pngs)
    (RES / "app.ico").write_bytes(ico)
    # launcher.rc lists the RT_ICON images largest first, so the group does too.
    (RES / "icon" / "app.grp").write_bytes(grp_bytes(pngs[::-1]))
    (ROOT / "launcher" / "tray").mkdir(parents=True, exist_ok=True)
    # The tray's running look: the same images at the tray's sizes only (the
    # 128 and 256 px ones are the resource's, for Explorer and the setup).
    tray_ico = ico_bytes([(size, data) for size, data in pngs if size in TRAY_SIZES])
    (ROOT / "launcher" / "tray" / "app_icon.inc").write_text(inc_text(tray_ico), newline="\n")
    for look, change in LOOKS.items():
        images = []
        for size in TRAY_SIZES:
            data = png_bytes(change(draw(size)))
            (RES / "icon" / f"{look}-{size}.png").write_bytes(data)
            images.append((size, data))
        (ROOT / "launcher" / "tray" / f"app_icon_{look}.inc").write_text(
            inc_text(ico_bytes(images)), newline="\n")
    draw_wizard().save(RES / "wizard.bmp", "BMP")


if __name__ == "__main__":
    main()
