"""Writes a stand-in for a disk image: one third random bytes, one third
log-like text, one third zeros.

usage: make_image.py PATH MIB
"""
import os
import random
import sys

path, mib = sys.argv[1], int(sys.argv[2])
size = mib << 20
third = size // 3
rnd = random.Random(5)
words = [b"kernel", b"systemd", b"packages", b"/usr/lib", b"config", b"0x7f3a", b"started", b"service"]
with open(path, "wb") as out:
    left = third
    while left:
        chunk = os.urandom(min(left, 1 << 20))
        out.write(chunk)
        left -= len(chunk)
    left = third
    while left:
        lines = []
        batch = 0
        while batch < (1 << 20) and batch < left:
            line = b" ".join(rnd.choices(words, k=8)) + b" %d\n" % rnd.randrange(1 << 30)
            lines.append(line)
            batch += len(line)
        chunk = b"".join(lines)[:left]
        out.write(chunk)
        left -= len(chunk)
    zeros = bytes(1 << 20)
    left = size - 2 * third
    while left:
        n = min(left, len(zeros))
        out.write(zeros[:n])
        left -= n
