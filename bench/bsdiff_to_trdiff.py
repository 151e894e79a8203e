#!/usr/bin/env python3
"""Turns a patch made by bsdiff (BSDIFF40: three bzip2 streams) into the
TRDIFF10 form the updater reads: the same header fields and the same control,
diff and extra streams, each stored as one Zstandard frame (window at most
8 MiB, as compressed from a pipe at level 3).

    bsdiff_to_trdiff.py IN.bsdiff OUT.trdiff
"""
import bz2
import struct
import subprocess
import sys


def offtin(b):
    v = struct.unpack("<Q", b)[0]
    mag = v & ((1 << 63) - 1)
    return -mag if v >> 63 else mag


def offtout(v):
    return struct.pack("<Q", (1 << 63) | -v if v < 0 else v)


def zstd_frame(data):
    # From a pipe the size is unknown: the frame carries a window descriptor
    # (2 MiB at level 3) instead of a single segment as large as the stream.
    out = subprocess.run(["zstd", "-q", "-3", "-c"], input=data, stdout=subprocess.PIPE, check=True)
    return out.stdout


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    raw = open(sys.argv[1], "rb").read()
    if len(raw) < 32 or raw[:8] != b"BSDIFF40":
        sys.exit("not a bsdiff patch: " + sys.argv[1])
    ctrl_len, diff_len, new_size = (offtin(raw[8 + 8 * i:16 + 8 * i]) for i in range(3))
    if min(ctrl_len, diff_len, new_size) < 0 or 32 + ctrl_len + diff_len > len(raw):
        sys.exit("corrupt bsdiff header")
    regions = (raw[32:32 + ctrl_len], raw[32 + ctrl_len:32 + ctrl_len + diff_len], raw[32 + ctrl_len + diff_len:])
    control, diff, extra = (zstd_frame(bz2.decompress(r) if r else b"") for r in regions)
    with open(sys.argv[2], "wb") as f:
        f.write(b"TRDIFF10" + offtout(len(control)) + offtout(len(diff)) + offtout(new_size))
        f.write(control + diff + extra)


if __name__ == "__main__":
    main()
