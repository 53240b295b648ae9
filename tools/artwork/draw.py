#!/usr/bin/python3
"""Draws the client's artwork: the wordmark logo and the application icon.

Run from anywhere:  tools/artwork/draw.py
Writes tools/artwork/logo.png, every file in icons/, and then refreshes the
inline copies of the logo in ui/ (see embed_logo.py) so they cannot drift.

Needs Debian's python3-pil and fonts-ebgaramond. The output is committed; the
build never runs this script.
"""

import io
import os
import struct
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ICONS = os.path.join(ROOT, "icons")
LOGO = os.path.join(HERE, "logo.png")

SERIF = "/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Regular.otf"

# The page's palette, so the icon sits with the window it belongs to.
GROUND = (0x1A, 0x3A, 0x2A)
GLOW = (0x2D, 0x6A, 0x4F)
GOLD = (0xB8, 0x96, 0x3E)
CREAM = (0xFA, 0xF8, 0xF3)

# Everything is drawn this many times larger and scaled down, which gives
# even anti-aliasing to shapes that ImageDraw would otherwise draw hard-edged.
SS = 4


def font(px):
    return ImageFont.truetype(SERIF, px)


def cloud_mask(size, box):
    """A cloud silhouette (three lobes on a flat, rounded base) inside box."""
    x0, y0, x1, y1 = box
    w, h = x1 - x0, y1 - y0
    m = Image.new("L", size, 0)
    d = ImageDraw.Draw(m)
    base_top = y0 + h * 0.52
    d.rounded_rectangle((x0, base_top, x1, y1), radius=(y1 - base_top) / 2, fill=255)
    lobes = (
        (0.30, 0.62, 0.25),  # left lobe: centre x, centre y, radius (of w)
        (0.56, 0.40, 0.33),  # big middle lobe
        (0.78, 0.64, 0.21),  # right lobe
    )
    for cx, cy, r in lobes:
        cx, cy, r = x0 + w * cx, y0 + h * cy, w * r
        r = min(r, h * 0.5) if cy - r < y0 else r
        d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=255)
    return m


def draw_logo():
    """600 x 190 wordmark, white on transparent, stored as 8-bit grey + alpha."""
    W, H = 600 * SS, 190 * SS
    alpha = Image.new("L", (W, H), 0)
    d = ImageDraw.Draw(alpha)

    # Emblem: a cloud outline carrying a serif V.
    box = (8 * SS, 30 * SS, 188 * SS, 160 * SS)
    outer = cloud_mask((W, H), box)
    inner = outer.filter(ImageFilter.MinFilter(2 * 7 * SS + 1))
    ring = ImageChops.subtract(outer, inner)
    alpha = ImageChops.lighter(alpha, ring)
    d = ImageDraw.Draw(alpha)
    v = font(96 * SS)
    vx = (box[0] + box[2]) / 2 + 6 * SS
    d.text((vx, 122 * SS), "V", font=v, fill=255, anchor="ms")

    # Name: "QVX" large, "VELMORA" in spaced capitals under it.
    big = font(112 * SS)
    d.text((214 * SS, 108 * SS), "QVX", font=big, fill=255, anchor="ls")
    small = font(34 * SS)
    x = 218 * SS
    for ch in "VELMORA":
        d.text((x, 156 * SS), ch, font=small, fill=255, anchor="ls")
        x += d.textlength(ch, font=small) + 15 * SS

    # Centre the drawing, since the page centres the image as a whole.
    left, top, right, bottom = alpha.getbbox()
    content = alpha.crop((left, top, right, bottom))
    alpha = Image.new("L", (W, H), 0)
    alpha.paste(content, ((W - (right - left)) // 2, (H - (bottom - top)) // 2))
    alpha = alpha.resize((600, 190), Image.LANCZOS)
    grey = Image.new("L", (600, 190), 255)
    return Image.merge("LA", (grey, alpha))


def draw_icon(px):
    """The application icon: a cream cloud with a V on the page's green."""
    S = px * SS
    img = Image.new("RGBA", (S, S), (0, 0, 0, 0))

    # Rounded-square tile with a soft glow towards the upper left.
    tile = Image.new("L", (S, S), 0)
    ImageDraw.Draw(tile).rounded_rectangle((0, 0, S - 1, S - 1), radius=S * 0.22, fill=255)
    ground = Image.new("RGB", (S, S), GROUND)
    glow = Image.new("L", (S, S), 0)
    r = S * 0.75
    ImageDraw.Draw(glow).ellipse((S * 0.25 - r, S * 0.2 - r, S * 0.25 + r, S * 0.2 + r), fill=170)
    glow = glow.filter(ImageFilter.GaussianBlur(S * 0.18))
    ground = Image.composite(Image.new("RGB", (S, S), GLOW), ground, glow)
    img.paste(ground, (0, 0), tile)

    # A thin gold keyline inside the tile's edge.
    d = ImageDraw.Draw(img)
    inset = S * 0.055
    d.rounded_rectangle((inset, inset, S - 1 - inset, S - 1 - inset), radius=S * 0.17,
                        outline=GOLD + (255,), width=max(SS, round(S * 0.018)))

    # The cloud, and the V cut out of it in the ground colour.
    cloud = cloud_mask((S, S), (S * 0.15, S * 0.22, S * 0.85, S * 0.74))
    img.paste(Image.new("RGBA", (S, S), CREAM + (255,)), (0, 0), cloud)
    d = ImageDraw.Draw(img)
    d.text((S * 0.53, S * 0.685), "V", font=font(round(S * 0.40)), fill=GROUND + (255,), anchor="ms")

    return img.resize((px, px), Image.LANCZOS)


def png_bytes(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG", optimize=True)
    return buf.getvalue()


def bmp_icon_entry(img):
    """One 32-bit uncompressed ICO image: header, BGRA rows bottom-up, AND mask."""
    w, h = img.size
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rgba = img.tobytes()
    rows = []
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for x in range(w):
            i = (y * w + x) * 4
            r, g, b, a = rgba[i:i + 4]
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    # Mask rows are padded to 32 bits; a set bit marks a fully clear pixel.
    stride = ((w + 31) // 32) * 4
    mask = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(stride)
        for x in range(w):
            if rgba[(y * w + x) * 4 + 3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + b"".join(rows) + bytes(mask)


def write_ico(path, master):
    # 256 as PNG keeps the file small; the smaller sizes stay BMP so that
    # every reader of icon files, old ones included, can show them.
    sizes = (256, 128, 64, 48, 32, 16)
    blobs = []
    for s in sizes:
        img = master(s)
        blobs.append(png_bytes(img) if s == 256 else bmp_icon_entry(img))
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, blob in zip(sizes, blobs):
        dim = 0 if s == 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(out + b"".join(blobs))


def write_icns(path, master):
    kinds = (
        (b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128),
        (b"ic08", 256), (b"ic09", 512),
        (b"ic11", 32), (b"ic12", 64), (b"ic13", 256), (b"ic14", 512),
    )
    body = b""
    for kind, s in kinds:
        data = png_bytes(master(s))
        body += kind + struct.pack(">I", len(data) + 8) + data
    with open(path, "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(body) + 8) + body)


def main():
    for needed in (SERIF,):
        if not os.path.exists(needed):
            sys.exit(f"missing {needed} (install fonts-ebgaramond)")

    logo = draw_logo()
    with open(LOGO, "wb") as f:
        f.write(png_bytes(logo))

    cache = {}

    def master(s):
        if s not in cache:
            cache[s] = draw_icon(s)
        return cache[s]

    os.makedirs(ICONS, exist_ok=True)
    for name, s in (("icon.png", 256), ("32x32.png", 32), ("128x128.png", 128),
                    ("128x128@2x.png", 256)):
        with open(os.path.join(ICONS, name), "wb") as f:
            f.write(png_bytes(master(s)))
    write_ico(os.path.join(ICONS, "icon.ico"), master)
    write_icns(os.path.join(ICONS, "icon.icns"), master)

    sys.path.insert(0, HERE)
    import embed_logo
    embed_logo.main()


if __name__ == "__main__":
    main()
