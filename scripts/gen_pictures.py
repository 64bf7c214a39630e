#!/usr/bin/env python3
"""Draws Fendrel's pictures and writes them in the formats the program embeds.

    gen_pictures.py ICON_LIST OUT_DIR

ICON_LIST is server/files/resources/icons.txt (name, family, label per line). Writes
    OUT_DIR/icons/<name>.gif         16x16 type icons of the listing page
    OUT_DIR/images/corvane32x32.ico  page icon, 32x32, 256 colours
    OUT_DIR/images/corvane.jpg       header banner, 800x150
    OUT_DIR/images/corvane-bottom.jpg bottom banner, 800x100
    OUT_DIR/gui/*.png                desktop program pictures

Only the standard library is used and nothing depends on the clock or on
chance, so every run writes the same bytes.
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------- fonts

FONT3 = {  # 3x5, for icon labels
    "A": [".#.", "#.#", "###", "#.#", "#.#"], "B": ["##.", "#.#", "##.", "#.#", "##."],
    "C": [".##", "#..", "#..", "#..", ".##"], "D": ["##.", "#.#", "#.#", "#.#", "##."],
    "E": ["###", "#..", "##.", "#..", "###"], "F": ["###", "#..", "##.", "#..", "#.."],
    "G": [".##", "#..", "#.#", "#.#", ".##"], "H": ["#.#", "#.#", "###", "#.#", "#.#"],
    "I": ["###", ".#.", ".#.", ".#.", "###"], "J": ["..#", "..#", "..#", "#.#", ".#."],
    "K": ["#.#", "#.#", "##.", "#.#", "#.#"], "L": ["#..", "#..", "#..", "#..", "###"],
    "M": ["#.#", "###", "###", "#.#", "#.#"], "N": ["##.", "#.#", "#.#", "#.#", "#.#"],
    "O": [".#.", "#.#", "#.#", "#.#", ".#."], "P": ["##.", "#.#", "##.", "#..", "#.."],
    "Q": [".#.", "#.#", "#.#", "##.", ".##"], "R": ["##.", "#.#", "##.", "#.#", "#.#"],
    "S": [".##", "#..", ".#.", "..#", "##."], "T": ["###", ".#.", ".#.", ".#.", ".#."],
    "U": ["#.#", "#.#", "#.#", "#.#", "###"], "V": ["#.#", "#.#", "#.#", "#.#", ".#."],
    "W": ["#.#", "#.#", "###", "###", "#.#"], "X": ["#.#", "#.#", ".#.", "#.#", "#.#"],
    "Y": ["#.#", "#.#", ".#.", ".#.", ".#."], "Z": ["###", "..#", ".#.", "#..", "###"],
    "0": ["###", "#.#", "#.#", "#.#", "###"], "1": [".#.", "##.", ".#.", ".#.", "###"],
    "2": ["##.", "..#", ".#.", "#..", "###"], "3": ["##.", "..#", ".#.", "..#", "##."],
    "4": ["#.#", "#.#", "###", "..#", "..#"], "5": ["###", "#..", "##.", "..#", "##."],
    "6": [".##", "#..", "###", "#.#", "###"], "7": ["###", "..#", ".#.", ".#.", ".#."],
    "8": ["###", "#.#", "###", "#.#", "###"], "9": ["###", "#.#", "###", "..#", "##."],
    "?": ["##.", "..#", ".#.", "...", ".#."], "-": ["...", "...", "###", "...", "..."],
}

FONT5 = {  # 5x7, for banners
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "F": ["#####", "#....", "#....", "####.", "#....", "#....", "#...."],
    "G": [".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"],
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "J": ["..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."],
    "K": ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "N": ["#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "Q": [".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."],
    "X": ["#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"],
    "Y": ["#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."],
    "Z": ["#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"],
    " ": ["....."] * 7,
    "-": [".....", ".....", ".....", "#####", ".....", ".....", "....."],
    ".": [".....", ".....", ".....", ".....", ".....", ".##..", ".##.."],
}


def hexrgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


# ---------------------------------------------------------------- canvas

class Canvas:
    """RGBA pixels: colour channels 0..255 (floats), alpha 0..1."""

    def __init__(self, w, h, rgb=(0, 0, 0), alpha=0.0):
        self.w, self.h = w, h
        self.px = [[rgb[0], rgb[1], rgb[2], alpha] for _ in range(w * h)]

    def blend(self, x, y, rgb, a):
        if a <= 0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        p = self.px[y * self.w + x]
        da = p[3] * (1 - a)
        oa = a + da
        for i in range(3):
            p[i] = (rgb[i] * a + p[i] * da) / oa
        p[3] = oa

    def fill(self, colour_at):
        """Sets every pixel to colour_at(x, y), opaque."""
        for y in range(self.h):
            for x in range(self.w):
                r, g, b = colour_at(x, y)
                self.px[y * self.w + x] = [r, g, b, 1.0]

    def shape(self, inside, rgb, box=None, alpha=1.0, ss=4):
        """Paints where inside(fx, fy) holds, antialiased by ss x ss samples."""
        x0, y0, x1, y1 = box or (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.w, int(math.ceil(x1))), min(self.h, int(math.ceil(y1)))
        offsets = [(i + 0.5) / ss for i in range(ss)]
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for oy in offsets:
                    for ox in offsets:
                        if inside(x + ox, y + oy):
                            hits += 1
                if hits:
                    self.blend(x, y, rgb, alpha * hits / (ss * ss))

    def rect(self, x0, y0, x1, y1, rgb, alpha=1.0):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.blend(x, y, rgb, alpha)

    def text(self, text, x, y, scale, rgb, font=FONT5, alpha=1.0):
        width = len(font["-"][0])
        for i, ch in enumerate(text):
            rows = font.get(ch, font["-"])
            for ry, row in enumerate(rows):
                for rx, cell in enumerate(row):
                    if cell == "#":
                        gx = x + (i * (width + 1) + rx) * scale
                        gy = y + ry * scale
                        self.rect(gx, gy, gx + scale, gy + scale, rgb, alpha)

    def rgb_rows(self, background=(255, 255, 255)):
        """Rows of opaque (r, g, b) ints, composited over background."""
        rows = []
        for y in range(self.h):
            row = []
            for x in range(self.w):
                r, g, b, a = self.px[y * self.w + x]
                row.append(tuple(int(round(c * a + bg * (1 - a)))
                                 for c, bg in zip((r, g, b), background)))
            rows.append(row)
        return rows


def text_width(text, scale, font=FONT5):
    width = len(font["-"][0])
    return (len(text) * (width + 1) - 1) * scale


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


# ---------------------------------------------------------------- drawings

BLUE_TOP, BLUE_BOTTOM = hexrgb("#3C8DF0"), hexrgb("#1A4E9E")
WHITE = (255, 255, 255)
GREEN = hexrgb("#2BB673")


def draw_logo(c, ox, oy, size, ss=4):
    """The program's mark: a white folder on a blue tile, with a green share badge."""
    s = size
    tile = rounded_rect(ox, oy, ox + s, oy + s, s * 0.2)
    for y in range(int(oy), int(math.ceil(oy + s))):
        t = (y - oy) / s
        rgb = lerp(BLUE_TOP, BLUE_BOTTOM, t)
        c.shape(tile, rgb, (ox, y, ox + s, y + 1), ss=ss)
    tab = rounded_rect(ox + s * 0.18, oy + s * 0.26, ox + s * 0.46, oy + s * 0.40, s * 0.04)
    body = rounded_rect(ox + s * 0.18, oy + s * 0.33, ox + s * 0.82, oy + s * 0.74, s * 0.05)
    c.shape(lambda x, y: tab(x, y) or body(x, y), WHITE,
            (ox + s * 0.17, oy + s * 0.25, ox + s * 0.83, oy + s * 0.75), ss=ss)
    bx, by, br = ox + s * 0.72, oy + s * 0.72, s * 0.2
    c.shape(lambda x, y: (x - bx) ** 2 + (y - by) ** 2 <= br * br, GREEN,
            (bx - br, by - br, bx + br, by + br), ss=ss)
    # Arrow leaving the badge up and to the right.
    w = max(s * 0.035, 0.6)

    def arrow(x, y):
        u, v = (x - bx) / br, (y - by) / br
        shaft = abs(u + v) * br / math.sqrt(2) <= w and -0.45 <= (u - v) / 2 <= 0.35
        head = (u <= 0.45 and v >= -0.45 and u - v >= 0.3 and (0.45 - u) + (v + 0.45) <= 0.55)
        return shaft or head
    c.shape(arrow, WHITE, (bx - br, by - br, bx + br, by + br), ss=ss)


def draw_button(kind, size=32):
    c = Canvas(size, size)
    colours = {"start": "#27AE60", "stop": "#E04A3A", "minimize": "#2F80ED", "exit": "#5D6D7E"}
    r = size / 2 - 1.5
    m = size / 2
    c.shape(lambda x, y: (x - m) ** 2 + (y - m) ** 2 <= r * r, hexrgb(colours[kind]))
    k = size / 32
    if kind == "start":
        def tri(x, y):
            x, y = (x - m) / k, (y - m) / k
            return x >= -5 and x <= 8 - abs(y) * 13 / 9 and abs(y) <= 9
        c.shape(tri, WHITE)
    elif kind == "stop":
        c.shape(lambda x, y: abs(x - m) <= 6.5 * k and abs(y - m) <= 6.5 * k, WHITE)
    elif kind == "minimize":
        c.shape(lambda x, y: abs(x - m) <= 7.5 * k and 5 * k <= y - m <= 8 * k, WHITE)
        c.shape(lambda x, y: -8 * k <= y - m <= 2 * k and abs(x - m) <= (2 * k - (y - m)) * 0.7,
                WHITE)
    else:
        def cross(x, y):
            u, v = (x - m) / k, (y - m) / k
            return max(abs(u), abs(v)) <= 8 and (abs(u - v) <= 2.4 or abs(u + v) <= 2.4)
        c.shape(cross, WHITE)
    return c


def header_banner(w, h, title, subtitle, title_scale, sub_scale, logo):
    c = Canvas(w, h)
    left, right = hexrgb("#15325C"), hexrgb("#1C7C8C")
    c.fill(lambda x, y: lerp(left, right, x / (w - 1)))
    # Soft rings on the right so the banner is not flat.
    for cx, cy, rr, a in ((w * 0.86, h * 0.2, h * 0.9, 0.08), (w * 0.97, h * 0.9, h * 0.6, 0.10),
                          (w * 0.72, h * 1.1, h * 0.5, 0.06)):
        c.shape(lambda x, y, cx=cx, cy=cy, rr=rr: (x - cx) ** 2 + (y - cy) ** 2 <= rr * rr,
                WHITE, (cx - rr, cy - rr, cx + rr, cy + rr), alpha=a, ss=1)
    pad = (h - logo) / 2
    draw_logo(c, pad, pad, logo, ss=2)
    tx = int(pad * 2 + logo)
    th = 7 * title_scale
    sh = 7 * sub_scale
    gap = max(2, h // 12)
    ty = int((h - th - gap - sh) / 2)
    c.text(title, tx, ty, title_scale, WHITE)
    c.text(subtitle, tx + title_scale // 2, ty + th + gap, sub_scale, hexrgb("#BFE8F0"))
    return c


def bottom_banner(w, h):
    c = Canvas(w, h)
    top, bottom = hexrgb("#EEF4FB"), hexrgb("#D3E3F4")
    c.fill(lambda x, y: lerp(top, bottom, y / (h - 1)))
    c.rect(0, 0, w, 3, hexrgb("#1C7C8C"))
    logo = 60
    draw_logo(c, 24, (h - logo) / 2, logo, ss=2)
    line1 = "SHARE A FOLDER WITH EVERY BROWSER"
    line2 = "FENDREL WEB FILE SHARE"
    x = 24 + logo + 24
    c.text(line1, x, 28, 3, hexrgb("#1A3A66"))
    c.text(line2, x, 28 + 21 + 10, 2, hexrgb("#3F6E9E"))
    return c


# ---------------------------------------------------------------- type icons

FAMILIES = {
    "archive": "#B07A12", "image": "#2E9D4E", "audio": "#8B3FB5", "video": "#D2432C",
    "program": "#3F4A5A", "system": "#6F7D8F", "web": "#0E8A8A", "data": "#8D5524",
    "word": "#2B5CB8", "sheet": "#1D6F3F", "slides": "#D46A1F", "pdf": "#C41A1A",
    "help": "#5B5FC7", "cad": "#00708A", "flash": "#A3123A", "disc": "#4E6A80",
    "text": "#5F6B76", "visio": "#3446A0", "publisher": "#0F7B6C", "unknown": "#9AA0A6",
    "folder": "#F2C14E",
}


def type_icon(family, label):
    """16x16 palette picture: a page with a coloured label band, or a folder."""
    T, W, O, F, L, G = 0, 1, 2, 3, 4, 5
    palette = [(255, 255, 255), (255, 255, 255), (110, 110, 110), hexrgb(FAMILIES[family]),
               (255, 255, 255), (190, 190, 190)]
    px = [[T] * 16 for _ in range(16)]
    if family == "folder":
        palette[3], palette[2], palette[5] = hexrgb("#F2C14E"), hexrgb("#B8860B"), hexrgb("#F8D987")
        for y in range(2, 14):
            for x in range(0, 16):
                tab = y < 4 and 1 <= x <= 6
                if y >= 4 or tab:
                    edge = x in (0, 15) or y == 13 or (tab and (y == 2 or x in (1, 6)))
                    if y < 4 and x in (0, 15):
                        continue
                    px[y][x] = O if edge else (G if y in (4, 5) else F)
        for x in range(1, 7):
            px[2][x] = O
        px[3][0] = px[4][0] = O
        px[4][15] = O
        return palette, px, T
    for y in range(16):
        for x in range(2, 14):
            if x - 9 > y:  # folded-over corner
                continue
            edge = x in (2, 13) or y in (0, 15) or x - 9 == y
            px[y][x] = O if edge else W
    for y in range(1, 4):  # the fold
        px[y][10:10 + y] = [O if i == 0 or i == y - 1 else G for i in range(y)]
    px[4][10:13] = [O, O, O]
    for y in (2, 4):
        for x in range(4, 9 if y == 2 else 10):
            px[y][x] = G
    for y in range(6, 13):
        for x in range(0, 16):
            px[y][x] = F
    gw = len(FONT3["A"][0])
    width = len(label) * (gw + 1) - 1
    x0 = (16 - width + 1) // 2
    for i, ch in enumerate(label):
        for ry, row in enumerate(FONT3[ch]):
            for rx, cell in enumerate(row):
                if cell == "#":
                    px[7 + ry][x0 + i * (gw + 1) + rx] = L
    return palette, px, T


# ---------------------------------------------------------------- GIF

def lzw_encode(indices, min_size):
    clear, end = 1 << min_size, (1 << min_size) + 1
    codes = []  # (code, width)
    table = {bytes([i]): i for i in range(clear)}
    width, next_code = min_size + 1, end + 1
    codes.append((clear, width))
    w = bytes([indices[0]])
    for k in indices[1:]:
        wk = w + bytes([k])
        if wk in table:
            w = wk
            continue
        codes.append((table[w], width))
        if next_code < 4096:
            table[wk] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            codes.append((clear, width))
            table = {bytes([i]): i for i in range(clear)}
            width, next_code = min_size + 1, end + 1
        w = bytes([k])
    codes.append((table[w], width))
    codes.append((end, width))
    out, acc, bits = bytearray(), 0, 0
    for code, n in codes:
        acc |= code << bits
        bits += n
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif(palette, px, transparent):
    h, w = len(px), len(px[0])
    bits = max(1, (len(palette) - 1).bit_length())
    size = 1 << bits
    colours = list(palette) + [(0, 0, 0)] * (size - len(palette))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", w, h, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0)
    for rgb in colours:
        out += bytes(rgb)
    out += bytes([0x21, 0xF9, 4, 0x01, 0, 0, transparent, 0])
    out += b"," + struct.pack("<HHHHB", 0, 0, w, h, 0)
    min_size = max(2, bits)
    data = lzw_encode([i for row in px for i in row], min_size)
    out.append(min_size)
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out.append(len(block))
        out += block
    out += b"\x00;"
    return bytes(out)


# ---------------------------------------------------------------- ICO

def quantize(rows, limit=256):
    """Palette of at most limit colours; channels lose low bits until it fits."""
    for drop in range(0, 8):
        def key(rgb, drop=drop):
            return tuple((c >> drop) << drop | ((1 << drop) >> 1) for c in rgb)
        colours = sorted({key(p) for row in rows for p in row})
        if len(colours) <= limit:
            index = {c: i for i, c in enumerate(colours)}
            return colours, [[index[key(p)] for p in row] for row in rows]
    raise ValueError("cannot quantize")


def ico(c):
    """One 32x32 picture, 8 bits per pixel (256-colour palette), 1-bit mask."""
    rows = c.rgb_rows()
    opaque = [[c.px[y * c.w + x][3] >= 0.5 for x in range(c.w)] for y in range(c.h)]
    colours, idx = quantize(rows, 256)
    colours += [(0, 0, 0)] * (256 - len(colours))
    mask_stride = ((c.w + 31) // 32) * 4
    image = bytearray(struct.pack("<IiiHHIIiiII", 40, c.w, c.h * 2, 1, 8, 0,
                                  c.w * c.h + mask_stride * c.h, 0, 0, 256, 0))
    for r, g, b in colours:
        image += bytes([b, g, r, 0])
    for y in reversed(range(c.h)):
        image += bytes(idx[y])
    for y in reversed(range(c.h)):
        row = bytearray(mask_stride)
        for x in range(c.w):
            if not opaque[y][x]:
                row[x // 8] |= 0x80 >> (x % 8)
        image += row
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", c.w % 256, c.h % 256, 0, 0, 1, 8, len(image), 6 + 16)
    return head + entry + bytes(image)


# ---------------------------------------------------------------- PNG

def png(c):
    raw = bytearray()
    for y in range(c.h):
        raw.append(0)
        for x in range(c.w):
            r, g, b, a = c.px[y * c.w + x]
            raw += bytes((int(round(r)), int(round(g)), int(round(b)), int(round(a * 255))))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", c.w, c.h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------- JPEG (baseline, 4:4:4)

ZIGZAG = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48,
          41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22,
          15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55,
          62, 63]

LUMA_Q = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
          14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
          18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
CHROMA_Q = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
            24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32

DC_LUMA = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
DC_CHROMA = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
AC_LUMA = ([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D], bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f0"
    "2433627282090a161718191a25262728292a3435363738393a434445464748494a"
    "535455565758595a636465666768696a737475767778797a838485868788898a"
    "92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6"
    "c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa"))
AC_CHROMA = ([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77], bytes.fromhex(
    "00010203110405213106124151076171132232810814429"
    "1a1b1c109233352f0156272d10a162434e125f11718191a262728292a35363738"
    "393a434445464748494a535455565758595a636465666768696a737475767778"
    "797a82838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4"
    "b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9"
    "eaf2f3f4f5f6f7f8f9fa"))


def huffman_codes(spec):
    bits, values = spec
    assert sum(bits) == len(values), "Huffman table does not add up"
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def scaled_quant(table, quality):
    scale = 5000 // quality if quality < 50 else 200 - 2 * quality
    return [min(255, max(1, (q * scale + 50) // 100)) for q in table]


DCT = [[(math.sqrt(0.5) if u == 0 else 1.0) / 2 * math.cos((2 * x + 1) * u * math.pi / 16)
        for x in range(8)] for u in range(8)]


class BitWriter:
    def __init__(self):
        self.out, self.acc, self.bits = bytearray(), 0, 0

    def write(self, code, length):
        self.acc = (self.acc << length) | code
        self.bits += length
        while self.bits >= 8:
            self.bits -= 8
            byte = (self.acc >> self.bits) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)
        self.acc &= (1 << self.bits) - 1

    def flush(self):
        if self.bits:
            self.write((1 << (8 - self.bits)) - 1, 8 - self.bits)


def magnitude(v):
    n = abs(v).bit_length()
    return n, (v if v >= 0 else v + (1 << n) - 1)


def jpeg(c, quality=88):
    rows = c.rgb_rows()
    w, h = c.w, c.h
    planes = [[], [], []]
    for row in rows:
        yl, cbl, crl = [], [], []
        for r, g, b in row:
            yl.append(0.299 * r + 0.587 * g + 0.114 * b - 128)
            cbl.append(-0.168736 * r - 0.331264 * g + 0.5 * b)
            crl.append(0.5 * r - 0.418688 * g - 0.081312 * b)
        planes[0].append(yl)
        planes[1].append(cbl)
        planes[2].append(crl)
    natural_q = [scaled_quant(LUMA_Q, quality), scaled_quant(CHROMA_Q, quality)]
    zig_q = [[natural_q[t][ZIGZAG[i]] for i in range(64)] for t in range(2)]
    dc = [huffman_codes(DC_LUMA), huffman_codes(DC_CHROMA)]
    ac = [huffman_codes(AC_LUMA), huffman_codes(AC_CHROMA)]
    bw = BitWriter()
    prev = [0, 0, 0]
    memo = {}
    for by in range(0, h, 8):
        for bx in range(0, w, 8):
            for comp in range(3):
                t = 0 if comp == 0 else 1
                plane = planes[comp]
                block = tuple(plane[min(by + y, h - 1)][min(bx + x, w - 1)]
                              for y in range(8) for x in range(8))
                key = (t, block)
                zz = memo.get(key)
                if zz is None:
                    zz = fdct_natural(block, natural_q[t])
                    memo[key] = zz
                diff = zz[0] - prev[comp]
                prev[comp] = zz[0]
                n, bits = magnitude(diff)
                bw.write(*dc[t][n])
                if n:
                    bw.write(bits, n)
                run = 0
                for k in range(1, 64):
                    v = zz[k]
                    if v == 0:
                        run += 1
                        continue
                    while run > 15:
                        bw.write(*ac[t][0xF0])
                        run -= 16
                    n, bits = magnitude(v)
                    bw.write(*ac[t][(run << 4) | n])
                    bw.write(bits, n)
                    run = 0
                if run:
                    bw.write(*ac[t][0x00])
    bw.flush()

    def segment(marker, data):
        return struct.pack(">BBH", 0xFF, marker, len(data) + 2) + data

    out = bytearray(b"\xFF\xD8")
    out += segment(0xE0, b"JFIF\x00" + struct.pack(">BBBHHBB", 1, 1, 0, 1, 1, 0, 0))
    out += segment(0xDB, bytes([0]) + bytes(zig_q[0]) + bytes([1]) + bytes(zig_q[1]))
    out += segment(0xC0, struct.pack(">BHHB", 8, h, w, 3)
                   + bytes([1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1]))
    for cls_id, spec in ((0x00, DC_LUMA), (0x10, AC_LUMA), (0x01, DC_CHROMA), (0x11, AC_CHROMA)):
        out += segment(0xC4, bytes([cls_id]) + bytes(spec[0]) + bytes(spec[1]))
    out += segment(0xDA, bytes([3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0]))
    out += bw.out
    out += b"\xFF\xD9"
    return bytes(out)


def fdct_natural(block, quant_natural):
    """Quantized coefficients in zigzag order; quant_natural is in natural order."""
    rows = [[sum(DCT[u][x] * block[y * 8 + x] for x in range(8)) for u in range(8)]
            for y in range(8)]
    coef = [0.0] * 64
    for v in range(8):
        dv = DCT[v]
        for u in range(8):
            coef[v * 8 + u] = sum(dv[y] * rows[y][u] for y in range(8))
    return [int(round(coef[z] / quant_natural[z])) for z in ZIGZAG]


# ---------------------------------------------------------------- main

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: gen_pictures.py ICON_LIST OUT_DIR")
    icon_list, out = argv[1], argv[2]
    with open(icon_list, encoding="utf-8") as f:
        icons = [line.split() for line in f if line.strip() and not line.startswith("#")]
    for name, family, label in icons:
        write(os.path.join(out, "icons", name + ".gif"), gif(*type_icon(family, label)))

    page_icon = Canvas(32, 32)
    draw_logo(page_icon, 0, 0, 32)
    write(os.path.join(out, "images", "corvane32x32.ico"), ico(page_icon))
    write(os.path.join(out, "images", "corvane.jpg"),
          jpeg(header_banner(800, 150, "FENDREL", "WEB FILE SHARE SERVER", 9, 3, 110)))
    write(os.path.join(out, "images", "corvane-bottom.jpg"), jpeg(bottom_banner(800, 100)))

    write(os.path.join(out, "gui", "banner.png"),
          png(header_banner(447, 60, "FENDREL", "WEB FILE SHARE", 4, 2, 48)))
    for kind in ("start", "stop", "minimize", "exit"):
        write(os.path.join(out, "gui", kind + ".png"), png(draw_button(kind)))
    for size in (16, 32, 48, 256):
        icon = Canvas(size, size)
        draw_logo(icon, 0, 0, size, ss=4 if size <= 48 else 2)
        write(os.path.join(out, "gui", "fendrel%d.png" % size), png(icon))


if __name__ == "__main__":
    main(sys.argv)
