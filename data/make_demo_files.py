#!/usr/bin/python3
"""Writes the demo install's data files under an install folder:

  make_demo_files.py INSTALL_DIR

  Engine/Brelm Model setup.json                                  the feature list (300 names)
  Engine/virus/virus-SHA-256/black/QORVA Security-virus.json     the demo black list
  Engine/virus/virus-SHA-256/white/QORVA Security-white.json     the demo white list
  talvoLOGO.ico                                                  the icon (16, 32, 48 px)
  samples/                                                       harmless demo files

Every file is the same on every run (no randomness, no time stamps), so the digests that
data/README.md lists stay true. The model itself comes from make_model.py.
"""
import hashlib
import json
import math
import os
import struct
import sys

FEATURE_COUNT = 300
ACCENT = (0x00, 0x67, 0xC0)  # #0067c0
RUN_CHARS = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:")

# The SHA-256 of the 68-byte industry anti-virus test string: listed, never shipped.
TEST_STRING_DIGEST = "275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F"


def feature_names():
    names = ["byte_%02x" % v for v in range(256)]
    names += ["size", "entropy", "pe_flag", "section_count", "printable_runs"]
    names += ["head_md5_%02d" % (j % 16) + "_%d" % (j // 16)
              for j in range(FEATURE_COUNT - len(names))]
    return names


def stream(seed, n):
    """n deterministic pseudo-random bytes."""
    out = bytearray()
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(seed + counter.to_bytes(8, "little")).digest()
        counter += 1
    return bytes(out[:n])


def pe_stub(sections):
    """A DOS header whose e_lfanew points at a PE signature with the given section count."""
    head = bytearray(0x80)
    head[0:2] = b"MZ"
    head[60:64] = struct.pack("<I", 0x80)
    pe = bytearray(24)
    pe[0:4] = b"PE\0\0"
    pe[4:6] = struct.pack("<H", 0x8664)
    pe[6:8] = struct.pack("<H", sections)
    return bytes(head + pe)


def test_threat(seed=b"qorva test threat", size=16384):
    """A PE-shaped file of dense, high-entropy bytes with no printable run: the demo model
    flags it. It holds no code and does nothing."""
    body = bytes(b for b in stream(seed, size * 2) if b not in RUN_CHARS)
    return (pe_stub(5) + body)[:size]


def ordinary_text():
    line = "QORVA demo sample: an ordinary text file. Nothing in it is a threat.\n"
    return (line * 40).encode("ascii")


def listed_text():
    line = "QORVA demo sample: harmless text whose SHA-256 is on the demo black list.\n"
    return (line * 20).encode("ascii")


SAMPLES = {
    "qorva-test-threat.exe": lambda: test_threat(),
    "white-listed.exe": lambda: test_threat(b"qorva white-listed", 12288),
    "black-listed.txt": listed_text,
    "ordinary.txt": ordinary_text,
}


def list_text(digests):
    """A list in the fixed form content bundles carry (docs/bundle-format.md), so the demo
    bundle's lists are these very files."""
    lines = ['"%s"' % d for d in sorted(set(digests))]
    body = ",\n".join(lines) + ("\n" if lines else "")
    return ('{"file_hashes":[\n' + body + "]}\n").encode("utf-8")


def digest(data):
    return hashlib.sha256(data).hexdigest().upper()


# ---- icon -------------------------------------------------------------------------------

def shield_coverage(x, y):
    """Share of the pixel (x, y in [0, 1)) covered by the shield, and by its check mark."""
    def inside_shield(u, v):
        if v < 0.08 or v > 0.94:
            return False
        half = 0.40 if v < 0.52 else 0.40 * math.sqrt(max(0.0, 1 - ((v - 0.52) / 0.42) ** 2))
        top = 0.08 + 0.05 * (1 - (abs(u - 0.5) / 0.40) ** 2) if abs(u - 0.5) <= 0.40 else 1
        return abs(u - 0.5) <= half and v >= top

    def on_check(u, v):
        def near(ax, ay, bx, by):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
            return math.hypot(u - ax - t * dx, v - ay - t * dy) <= 0.055
        return near(0.31, 0.50, 0.45, 0.64) or near(0.45, 0.64, 0.70, 0.36)

    return inside_shield(x, y), on_check(x, y)


def icon_image(size):
    samples = 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            shield = check = 0
            for sy in range(samples):
                for sx in range(samples):
                    s, c = shield_coverage((px + (sx + 0.5) / samples) / size,
                                           (py + (sy + 0.5) / samples) / size)
                    shield += s
                    check += s and c
            n = samples * samples
            alpha = shield / n
            white = check / max(shield, 1)
            r, g, b = (round(ch + (255 - ch) * white) for ch in ACCENT)
            row.append((b, g, r, round(alpha * 255)))
        rows.append(row)
    # BMP inside an ICO: bottom-up BGRA rows, height doubled for the AND mask.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(c for px in row for c in px) for row in reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # all shown: the alpha channel decides
    return header + pixels + mask


def icon():
    sizes = [16, 32, 48]
    images = [icon_image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


# ---- writing ----------------------------------------------------------------------------

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    root = argv[1]
    samples = {name: make() for name, make in SAMPLES.items()}
    for name, data in samples.items():
        write(os.path.join(root, "samples", name), data)

    engine = os.path.join(root, "Engine")
    write(os.path.join(engine, "Brelm Model setup.json"),
          (json.dumps(feature_names(), indent=1) + "\n").encode("utf-8"))
    lists = os.path.join(engine, "virus", "virus-SHA-256")
    black = [digest(samples["black-listed.txt"]), TEST_STRING_DIGEST]
    white = [digest(samples["white-listed.exe"])]
    write(os.path.join(lists, "black", "QORVA Security-virus.json"), list_text(black))
    write(os.path.join(lists, "white", "QORVA Security-white.json"), list_text(white))
    write(os.path.join(root, "talvoLOGO.ico"), icon())

    if os.environ.get("QORVA_PRINT_DIGESTS"):
        for name, data in sorted(samples.items()):
            print("%s  samples/%s" % (digest(data), name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
