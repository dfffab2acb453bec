#!/usr/bin/env python3
"""Draws the program's icon (32 x 32, 32-bit colour) and the list's bitmap (two 32 x 32
images side by side, 24-bit, black transparent) and writes VEVuzudad.ico and
channel.bmp beside this script. Run it again after changing a drawing."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
BLACK = (0, 0, 0)


def canvas(w, h, fill):
    return [[fill for _ in range(w)] for _ in range(h)]


def rect(img, x0, y0, x1, y1, colour, ox=0):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x + ox] = colour


def capture_card(img, ox=0, transparent=BLACK):
    """A capture card: green board, bracket, video connectors, a chip and the edge."""
    green, dark = (40, 140, 70), (20, 90, 45)
    rect(img, 4, 6, 27, 23, green, ox)
    rect(img, 4, 6, 27, 6, dark, ox)
    rect(img, 1, 4, 3, 27, (180, 180, 190), ox)             # bracket
    for y in (8, 14, 20):
        rect(img, 0, y, 2, y + 3, (210, 170, 60), ox)          # connectors
    rect(img, 12, 10, 20, 17, (30, 30, 40), ox)               # the chip
    rect(img, 13, 11, 19, 16, (60, 60, 75), ox)
    for x in range(8, 26, 2):
        rect(img, x, 24, x, 26, (220, 180, 60), ox)           # edge contacts
    rect(img, 22, 9, 25, 12, (200, 60, 50), ox)               # status light


def chip(img, ox=0):
    """A flash chip with its pins."""
    rect(img, 8, 8, 23, 23, (35, 35, 45), ox)
    rect(img, 9, 9, 22, 22, (70, 70, 85), ox)
    rect(img, 10, 10, 12, 12, (200, 200, 210), ox)            # pin-one mark
    for i in range(9, 23, 3):
        rect(img, 4, i, 7, i + 1, (200, 200, 210), ox)
        rect(img, 24, i, 27, i + 1, (200, 200, 210), ox)
        rect(img, i, 4, i + 1, 7, (200, 200, 210), ox)
        rect(img, i, 24, i + 1, 27, (200, 200, 210), ox)


def write_bmp(path, img):
    h, w = len(img), len(img[0])
    row = (w * 3 + 3) & ~3
    pixels = b""
    for y in range(h - 1, -1, -1):                               # bottom-up
        line = b"".join(struct.pack("BBB", b, g, r) for (r, g, b) in img[y])
        pixels += line + b"\0" * (row - len(line))
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(path, "wb") as f:
        f.write(head + info + pixels)


def write_ico(path, img, transparent):
    h, w = len(img), len(img[0])
    xor = b""
    for y in range(h - 1, -1, -1):
        for (r, g, b) in img[y]:
            alpha = 0 if (r, g, b) == transparent else 255
            xor += struct.pack("BBBB", b, g, r, alpha)
    mask_row = ((w + 31) // 32) * 4
    mask = b""
    for y in range(h - 1, -1, -1):
        bits = 0
        for x in range(w):
            if img[y][x] == transparent:
                bits |= 1 << (mask_row * 8 - 1 - x)
        mask += bits.to_bytes(mask_row, "big")
    info = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = info + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w, h, 0, 0, 1, 32, len(image), 22)
    with open(path, "wb") as f:
        f.write(directory + image)


icon = canvas(32, 32, BLACK)
capture_card(icon)
write_ico(os.path.join(HERE, "VEVuzudad.ico"), icon, BLACK)

strip = canvas(64, 32, BLACK)
capture_card(strip)
chip(strip, 32)
write_bmp(os.path.join(HERE, "channel.bmp"), strip)
