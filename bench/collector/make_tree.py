#!/usr/bin/env python3
"""Generates the benchmark tree: about TOTAL bytes over COUNT files in nested
folders, sizes skewed like a phone's storage (many small files, a few large
ones). Content is pseudo-random so no digest can take a short cut."""
import os
import random
import sys

root, count, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261221)
pool = rng.randbytes(16 * 1024 * 1024)
# Log-uniform sizes from 1 byte to 64 MiB, rescaled to the wanted total.
raw = [2 ** rng.uniform(0, 26) for _ in range(count)]
scale = total / sum(raw)
sizes = [max(0, int(s * scale)) for s in raw]
for i, size in enumerate(sizes):
    folder = os.path.join(root, f"d{i % 50:02d}", f"e{(i // 50) % 20:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file{i:05d}.bin"), "wb") as f:
        off = (i * 7919) % len(pool)
        left = size
        while left > 0:
            chunk = pool[off:off + min(left, len(pool) - off)]
            f.write(chunk)
            left -= len(chunk)
            off = 0
