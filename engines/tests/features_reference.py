#!/usr/bin/python3
"""An independent reading of the feature-vector layout, written straight from its table with
Python's own UTF-8 decoder and regular expressions, to check the C++ builder against.

  features_reference.py N FILE...   prints one JSON line per file: the vector, or null
"""
import hashlib
import json
import math
import re
import sys

RUN = re.compile(r"[A-Za-z0-9_\-./:]{4,}")


def features(data, n):
    if len(data) < 1024:
        return None
    head = data[:4096]
    length = len(head)
    counts = [0] * 256
    for b in head:
        counts[b] += 1
    v = [c / length for c in counts]
    v.append(min(len(data) / 1048576, 100) / 100)
    h = 0.0
    for c in counts:
        if c:
            p = c / length
            h -= p * math.log2(p)
    v.append(h / 8.0)
    pe = data[:2] == b"MZ"
    v.append(1.0 if pe else 0.0)
    sections = 0.0
    if pe:
        offset = int.from_bytes(data[60:64], "little")
        if data[offset:offset + 4] == b"PE\0\0" and offset + 8 <= len(data):
            sections = min(int.from_bytes(data[offset + 6:offset + 8], "little") / 20, 1.0)
    v.append(sections)
    text = data.decode("utf-8", errors="ignore")
    v.append(min(len(RUN.findall(text)) / 100, 1.0))
    if n > len(v):
        digest = hashlib.md5(head).digest()
        j = 0
        while len(v) < n:
            v.append(digest[j % 16] / 255.0)
            j += 1
    return [float(x) for x in v[:n]]


def main(argv):
    n = int(argv[1])
    for path in argv[2:]:
        with open(path, "rb") as f:
            print(json.dumps(features(f.read(), n)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
