#!/usr/bin/env python3
"""Draws the menu images of the page frame (tab bodies, tab edges, sub-menu cells and the
sub-menu pointer) and the small icons that lists and settings name (do-not-disturb mark, address
edit, calendar, spacer) into the built-in web files:
  script/make_menu_images.py web/server/builtin/img
"""
import struct, zlib, sys, os
out = sys.argv[1]

def lzw(indices, min_size):
    # Every pixel its own code, with a clear code before every second one: the code table
    # never grows past what the starting code size holds, so every decoder reads it alike.
    clear = 1 << min_size; eoi = clear + 1; size = min_size + 1
    codes = []
    for i, k in enumerate(indices):
        if i % 2 == 0: codes.append(clear)
        codes.append(k)
    codes.append(eoi)
    bits = 0; n = 0; data = bytearray()
    for c in codes:
        bits |= c << n; n += size
        while n >= 8: data.append(bits & 255); bits >>= 8; n -= 8
    if n: data.append(bits & 255)
    blocks = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i+255]; blocks.append(len(chunk)); blocks += chunk
    return bytes(blocks) + b"\0"

def gif(name, w, h, palette, pixel, transparent=None):
    # palette: list of 4 (r,g,b); pixel(x,y) -> index; transparent: the index drawn as none
    pal = palette + [(0,0,0)] * (4 - len(palette))
    head = b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80 | 0x01, 0, 0)
    head += b"".join(bytes(c) for c in pal)
    if transparent is not None:
        head += b"!\xf9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    img = b"," + struct.pack("<HHHHB", 0, 0, w, h, 0)
    idx = [pixel(x, y) for y in range(h) for x in range(w)]
    data = bytes([2]) + lzw(idx, 2)
    with open(os.path.join(out, name), "wb") as f:
        f.write(head + img + data + b";")

def png(name, w, h, pixel):
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

blue, light, white, dark = (42, 111, 176), (214, 226, 240), (255, 255, 255), (31, 79, 128)
H = 26
# Tabs: slices are the tab bodies (1 = plain, 2 = selected); sel0/1/2 the edges between tabs.
gif("main_slice1.gif", 8, H, [light, dark], lambda x, y: 1 if y == 0 else 0)
gif("main_slice2.gif", 8, H, [blue, dark], lambda x, y: 1 if y == 0 else 0)
gif("main_sel0.gif", 4, H, [white, light, dark], lambda x, y: 0 if x == 0 else (2 if y == 0 else 1))
gif("main_sel1.gif", 4, H, [white, blue, dark], lambda x, y: 0 if x == 0 else (2 if y == 0 else 1))
gif("main_sel2.gif", 4, H, [blue, white, light], lambda x, y: 0 if x < 2 else 1)
S = 20
gif("sub_slice1.gif", 8, S, [white, light], lambda x, y: 1 if y == S - 1 else 0)
gif("sub_slice2.gif", 8, S, [light, blue], lambda x, y: 1 if y == S - 1 else 0)
gif("sub_sel0.gif", 3, S, [white, light], lambda x, y: 1 if x == 1 else 0)
gif("sub_sel1.gif", 3, S, [white, light], lambda x, y: 0 if x == 0 else 1)
gif("sub_sel2.gif", 3, S, [light, white], lambda x, y: 0 if x == 0 else 1)
gif("tab_end.gif", 6, H, [light, white], lambda x, y: 0 if x < 6 - (y * 6) // (H * 2) - 3 else 1)
gif("sel_tab_end.gif", 6, H, [blue, white], lambda x, y: 0 if x < 6 - (y * 6) // (H * 2) - 3 else 1)
# The pointer in front of sub-menu links: a small right-pointing triangle, 7 by 8.
png("pointer.png", 7, 8, lambda x, y: (42, 111, 176, 255) if x <= min(y, 7 - y) * 2 else (0, 0, 0, 0))

# The do-not-disturb mark beside an account in the lists: a red disc with a white bar, 12 by 12.
red = (200, 40, 40)
def no_entry(x, y):
    dx, dy = x - 5.5, y - 5.5
    if dx * dx + dy * dy > 30: return 0
    return 2 if abs(dy) < 1.5 and abs(dx) < 4 else 1
gif("dnd.gif", 12, 12, [white, red, white], no_entry, transparent=0)
# The edit icon of the personal address book: a pencil across the square, 16 by 16.
def pencil(x, y):
    d = x + y - 15
    if abs(d) <= 1 and 2 <= x <= 13: return (31, 79, 128, 255) if x > 4 else (230, 170, 60, 255)
    return (0, 0, 0, 0)
png("pac_edit_adr.png", 16, 16, pencil)
# The date picker's calendar: a sheet with a blue head and a grid of days, 16 by 16.
def sheet(x, y):
    if x in (0, 15) or y in (0, 15): return 2
    if y < 5: return 1
    return 2 if (x % 4 == 3 or y % 4 == 0) else 0
gif("calendar.gif", 16, 16, [white, blue, dark], sheet)
# The spacer: one transparent pixel, the 43 bytes every browser knows.
with open(os.path.join(out, "spacer.gif"), "wb") as f:
    f.write(b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
            b"\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
