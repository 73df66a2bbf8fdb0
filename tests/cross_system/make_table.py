#!/usr/bin/python3
"""Writes the table of files both builds of qorva-scan check: make_table.py FOLDER

Sizes on both sides of the scan's limits, executables and not, an .msi file, names with
spaces and Chinese names, a folder below; the same bytes on every run."""
import hashlib
import os
import sys


def stream(seed, n):
    out = bytearray()
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(seed.encode() + counter.to_bytes(8, "little")).digest()
        counter += 1
    return bytes(out[:n])


def pe_like(n, sections):
    head = bytearray(stream("pe%d" % n, n))
    head[0:2] = b"MZ"
    head[0x3C:0x40] = (0x80).to_bytes(4, "little")
    head[0x80:0x84] = b"PE\0\0"
    head[0x86:0x88] = sections.to_bytes(2, "little")
    return bytes(head)


FILES = {
    "tiny.exe": stream("tiny", 1023),
    "edge.exe": stream("edge", 1024),
    "random.dll": stream("random", 70000),
    "zeros.sys": bytes(4096),
    "text.com": (b"plain text, nothing to run here\n" * 200),
    "stub.exe": pe_like(20000, 4),
    "big stub.scr": pe_like(300000, 9),
    "setup.msi": stream("msi", 5000),
    "readme.txt": b"not an executable\n" * 100,
    "中文/程序.exe": pe_like(8192, 3),
    "中文/深/工具 二.dll": stream("deep", 123457),
}


def main():
    root = sys.argv[1]
    for name, data in FILES.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
