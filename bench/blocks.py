#!/usr/bin/env python3
"""What a device holding OLD already has of NEW, block by block.

    python3 bench/blocks.py OLD NEW [--missing OUT] [--block 4096]

Prints the share of NEW's blocks whose bytes are anywhere in OLD (by
SHA-256), the share unchanged in place, and the same without the blocks of
zeros (which every image holds plenty of).  --missing OUT writes NEW's
blocks found nowhere in OLD, one after the other, for a compressor to size
what a device would have to get from elsewhere.
"""
import argparse
import hashlib
import sys


def blocks(path, size):
    with open(path, "rb") as f:
        while True:
            b = f.read(size)
            if not b:
                return
            yield b


def main():
    p = argparse.ArgumentParser()
    p.add_argument("old")
    p.add_argument("new")
    p.add_argument("--missing")
    p.add_argument("--block", type=int, default=4096)
    a = p.parse_args()
    zero = hashlib.sha256(bytes(a.block)).digest()
    old = [hashlib.sha256(b).digest() for b in blocks(a.old, a.block)]
    have = set(old)
    total = anywhere = in_place = nonzero = nz_anywhere = nz_in_place = 0
    out = open(a.missing, "wb") if a.missing else None
    for i, b in enumerate(blocks(a.new, a.block)):
        h = hashlib.sha256(b).digest()
        found = h in have
        same = i < len(old) and old[i] == h
        total += 1
        anywhere += found
        in_place += same
        if h != zero:
            nonzero += 1
            nz_anywhere += found
            nz_in_place += same
        if not found and out:
            out.write(b)
    if out:
        out.close()
    pct = lambda n, d: 100.0 * n / d if d else 0.0
    print(f"blocks of {a.block} bytes: {total} in the new image, {nonzero} of them not zeros")
    print(f"found anywhere in the old: {pct(anywhere, total):.1f} % (not zeros: {pct(nz_anywhere, nonzero):.1f} %)")
    print(f"unchanged in place: {pct(in_place, total):.1f} % (not zeros: {pct(nz_in_place, nonzero):.1f} %)")
    print(f"moved (found, not in place): {pct(anywhere - in_place, total):.1f} % "
          f"(not zeros: {pct(nz_anywhere - nz_in_place, nonzero):.1f} %)")
    print(f"found nowhere: {total - anywhere} blocks, {(total - anywhere) * a.block} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
