#!/usr/bin/env python3
"""Writes the deep-nesting inputs that overflow the stack into the folder given (one folder
per target, as the replay programs take them). They are generated rather than kept: each is a
few hundred kilobytes of brackets. Usage: make_deep_nesting.py OUT_DIR [DEPTH]"""
import os
import sys

out = sys.argv[1]
depth = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
nest = "[" * depth + "]" * depth
cases = {
    # One listed item holding a deep value: read fine, then copied or written recursively.
    "quarantine_list/deep_item.json": '[{"id": "q_1", "a": ' + nest + "}]",
    "quarantine_load/deep_item.json": '[{"id": "q_1", "a": ' + nest + "}]",
    # A page command whose argument is logged as JSON text.
    "bridge_command/deep_notify_close": "notify_close\n[" + nest + "]",
}
for name, text in cases.items():
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    print(path)
