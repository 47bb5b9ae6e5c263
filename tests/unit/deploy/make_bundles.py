#!/usr/bin/python3
"""Writes the ZIP fixtures of the bundle tests into the folder given as argument.

A small writer of its own, so that entries can hold what ordinary tools refuse to
write (a name with NUL, a name that escapes, a Zstandard member, a damaged member);
`zip` from Info-ZIP adds one archive as a real tool writes it.
"""
import bz2
import os
import struct
import subprocess
import sys
import zlib

STORED, DEFLATE, BZIP2, ZSTD = 0, 8, 12, 93
UNIX_FILE, UNIX_DIR, UNIX_LINK = 0o100644, 0o040755, 0o120777


def compress(method, data):
    if method == STORED:
        return data
    if method == DEFLATE:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == BZIP2:
        return bz2.compress(data)
    if method == ZSTD:
        return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, stdout=subprocess.PIPE, check=True).stdout
    raise ValueError(method)


def write_zip(path, entries, order=None, encrypted=()):
    """entries: (name bytes, data bytes, method, unix mode, damage) tuples, their data written in
    this order; `order` lists them as the central directory does (their own order when None);
    the entries whose indexes are in `encrypted` carry the encryption flag."""
    out, records = bytearray(), []
    for index, (name, data, method, mode, damage) in enumerate(entries):
        packed = bytearray(compress(method, data))
        if damage and packed:
            middle = len(packed) // 2
            packed[middle] ^= 0xFF
        crc = zlib.crc32(data)
        flags = 0x800 if all(b < 0x80 for b in name) is False and _utf8(name) else 0
        if index in encrypted:
            flags |= 0x1
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63 if method == ZSTD else 20, flags, method, 0, 0x21,
                           crc, len(packed), len(data), len(name), 0) + name + packed
        records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, 63 if method == ZSTD else 20, flags,
                               method, 0, 0x21, crc, len(packed), len(data), len(name), 0, 0, 0, 0, mode << 16,
                                   offset) + name)
    central = b"".join(records[i] for i in (order if order is not None else range(len(entries))))
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out) - len(central), 0)
    with open(path, "wb") as f:
        f.write(out)


def _utf8(name):
    try:
        name.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def f(name, data, method=DEFLATE, mode=UNIX_FILE, damage=False):
    return (name.encode() if isinstance(name, str) else name, data, method, mode, damage)


def d(name):
    return f(name, b"", STORED, UNIX_DIR)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    text = b"print('hello')\n" * 200
    write_zip(f"{folder}/methods.zip", [
        f("stored.txt", b"stored data\n", STORED),
        f("deflate.txt", text, DEFLATE),
        f("bzip2.txt", text + b"bz", BZIP2),
        f("zstd.txt", text + b"zs", ZSTD),
        d("lib/"),
        f("lib/util.py", b"x = 1\n"),
        f("deep/er/file.txt", b"parents made\n"),
        f("run.sh", b"#!/bin/sh\n", mode=0o100755),
        f("caf\u00e9/men\u00fc.txt", b"utf-8 name\n"),
        f(b"cp437-\x81.txt", b"cp437 name\n"),
    ])
    write_zip(f"{folder}/hostile.zip", [
        f("../escape.txt", b"escaped\n"),
        f("/etc/passwd-vornalt-test", b"absolute\n"),
        f("a/../b.txt", b"lands on b\n"),
        f("app/../../up.txt", b"escapes after a step down\n"),
        f(b"nul\x00name.txt", b"nul\n"),
        f("link", b"/etc/passwd", STORED, UNIX_LINK),
        f("dirlink/", b"", STORED, UNIX_LINK),
        f("./dot/./kept.txt", b"dots\n"),
        f("back\\slash.txt", b"backslash is a character\n"),
        f("after.txt", b"after the hostile ones\n"),
    ])
    write_zip(f"{folder}/damaged.zip", [
        f("first.txt", b"first\n" * 50),
        f("second.txt", b"second entry, damaged " * 200, DEFLATE, damage=True),
        f("third.txt", b"third\n"),
    ])
    # The central directory lists the entries in another order than their data: the last
    # "same.txt" of the directory is the first in the data.
    write_zip(f"{folder}/reordered.zip", [
        f("same.txt", b"first in the data\n"),
        f("a.txt", b"a\n"),
        f("same.txt", b"second in the data\n"),
    ], order=[2, 1, 0])
    # The directory's first entry, the last in the data, cannot be read.
    write_zip(f"{folder}/reordered-unreadable.zip", [
        f("readable.txt", b"readable\n"),
        f("encrypted.txt", b"secret\n", STORED),
    ], order=[1, 0], encrypted=(1,))
    write_zip(f"{folder}/names.zip", [
        d("dir/"),
        f("app/../main.py", b"main\n"),
        f("x\n2026-01-01T00:00:00Z [Vornalt Agent] ERROR: forged line.txt", b"forged\n"),
        f(b"nul\x00\r\nname.txt", b"nul\n"),
    ])
    write_zip(f"{folder}/empty.zip", [])
    with open(f"{folder}/not-a-zip.zip", "wb") as out:
        out.write(b"this is not an archive at all\n" * 10)
    tree = f"{folder}/tool-tree"
    os.makedirs(f"{tree}/pkg/sub", exist_ok=True)
    with open(f"{tree}/pkg/main.py", "w") as out:
        out.write("import sub\n" * 100)
    with open(f"{tree}/pkg/sub/data.bin", "wb") as out:
        out.write(bytes(range(256)) * 40)
    subprocess.run(["zip", "-q", "-r", "-9", "../tool.zip", "pkg"], cwd=tree, check=True)
    subprocess.run(["zip", "-q", "-Z", "bzip2", "../tool.zip", "pkg/sub/data.bin"], cwd=tree, check=True)


if __name__ == "__main__":
    main(sys.argv[1])
