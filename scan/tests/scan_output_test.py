#!/usr/bin/env python3
"""qorva-scan's JSON output against its schema, every kind of row, and shards under GNU parallel.

  scan_output_test.py QORVA_SCAN DEMO_FOLDER SCHEMA

The demo install folder's engines judge copies of its samples in a tree of the test's own.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import jsonschema

scan, demo, schema_file = sys.argv[1:4]
schema = json.load(open(schema_file, encoding="utf-8"))
validator = jsonschema.Draft202012Validator(schema)
work = tempfile.mkdtemp(prefix="qorva-scan-output-")
env = dict(os.environ, QORVA_INSTALL_ROOT=demo, XDG_CONFIG_HOME=os.path.join(work, "config"),
           LANG="C", LC_ALL="C")
for name in ("LANGUAGE", "LC_MESSAGES"):
    env.pop(name, None)
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text, file=sys.stderr)


def run(args, stdin=None):
    done = subprocess.run([scan] + args, input=stdin, capture_output=True, env=env, timeout=120)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8", "replace")


def rows_of(out, what):
    """Every line, each checked against the schema."""
    rows = []
    for line in out.splitlines():
        row = json.loads(line)
        for error in validator.iter_errors(row):
            fail(f"{what}: {line}: {error.message}")
        rows.append(row)
    return rows


def copy(sample, to):
    os.makedirs(os.path.dirname(to), exist_ok=True)
    shutil.copyfile(os.path.join(demo, "samples", sample), to)
    return to


try:
    tree = os.path.join(work, "tree")
    threat = copy("qorva-test-threat.exe", os.path.join(tree, "a", "threat.exe"))
    copy("qorva-test-threat.exe", os.path.join(tree, "b", "copy.exe"))
    copy("black-listed.txt", os.path.join(tree, "a", "listed.txt"))
    copy("white-listed.exe", os.path.join(tree, "white.exe"))
    copy("ordinary.txt", os.path.join(tree, "ordinary.txt"))
    with open(os.path.join(tree, "tiny.exe"), "wb") as f:
        f.write(b"MZ tiny")
    os.mkfifo(os.path.join(tree, "pipe.exe"))
    # A name that is not UTF-8.
    with open(os.path.join(tree.encode(), b"bad\xffname.exe"), "wb") as f:
        f.write(b"MZ" + bytes(range(256)) * 8)
    missing = os.path.join(work, "missing.exe")

    seen_states, seen_reasons, seen_engines = set(), set(), set()
    runs = {  # the arguments, and the exit status
        "every file": (["--json", "--all-files", tree, missing], 1),
        "model off": (["--json", "--model", "off", tree], 0),
        "threats only": (["--json", "--infected", "--all-files", tree], 1),
    }
    for what, (args, want) in runs.items():
        status, out, err = run(args)
        rows = rows_of(out, what)
        if status != want:
            fail(f"{what}: exit {status}\n{err}")
        if not rows or "summary" not in rows[-1]:
            fail(f"{what}: no summary last")
        for row in rows[:-1]:
            if "summary" in row:
                fail(f"{what}: a summary before the end")
                continue
            seen_states.add(row["state"])
            seen_engines.add(row["engine"])
            if "reason" in row:
                seen_reasons.add(row["reason"])
        if what == "threats only" and {r["state"] for r in rows[:-1]} != {"dangerous"}:
            fail(f"threats only: {out}")
    want_states = {"safe", "dangerous", "lists_only", "not_checked"}
    if seen_states != want_states:
        fail(f"states seen: {sorted(seen_states)}")
    for reason in ("out_of_range", "model_switched_off", "missing", "not_a_file"):
        if reason not in seen_reasons:
            fail(f"no row with the reason {reason}: {sorted(seen_reasons)}")
    for engine in ("white_list", "hash_db", "heuristic", None):
        if engine not in seen_engines:
            fail(f"no row of the engine {engine}")

    # The user's lists: an allowed threat is safe by user_allow, an excluded folder counted.
    settings = os.path.join(work, "config", "qorva", "settings.json")
    os.makedirs(os.path.dirname(settings))
    with open(threat, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(settings, "w", encoding="utf-8") as f:
        json.dump({"lists": {"excluded_folders": [os.path.join(tree, "b")],
                             "allowed_files": [{"sha256": digest}]}}, f)
    status, out, err = run(["--json", "--model", "off", tree])
    rows = rows_of(out, "user lists")
    allowed = [r for r in rows[:-1] if r["path"] == threat]
    if status != 0 or [r["engine"] for r in allowed] != ["user_allow"] or \
            rows[-1]["summary"]["excluded"] != 1:
        fail(f"user lists: exit {status}: {out}\n{err}")
    os.remove(settings)

    # --move: the rows say what was moved, the summary how many.
    moved = os.path.join(work, "moved")
    shutil.copytree(tree, moved, symlinks=True, ignore=shutil.ignore_patterns("pipe.exe"))
    status, out, err = run(["--json", "--all-files", "--move", os.path.join(work, "q"), moved])
    rows = rows_of(out, "--move")
    summary = rows[-1]["summary"]
    if summary.get("moved") != 4 or summary.get("not_moved") != 0:
        fail(f"--move: {summary}\n{err}")
    if not all(r.get("quarantined") is True for r in rows[:-1] if r["state"] == "dangerous"):
        fail(f"--move rows: {out}")

    # Names from standard input, NUL-separated as find -print0 writes them.
    names = b"".join(os.path.join(tree, n).encode() + b"\0" for n in ("white.exe", "a/threat.exe"))
    status, out, err = run(["--json", "--files-from", "-"], stdin=names + missing.encode() + b"\0")
    rows = rows_of(out, "--files-from -")
    states = sorted(r["state"] for r in rows[:-1])
    if status != 1 or states != ["dangerous", "not_checked", "safe"]:
        fail(f"--files-from -: exit {status}: {out}\n{err}")

    # A share scanned in four shards by GNU parallel: the shards are disjoint, and their rows
    # together are the rows of one scan.
    share = os.path.join(work, "share")
    for i in range(120):
        folder = os.path.join(share, str(i % 7), str(i % 3))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}.exe"), "wb") as f:
            f.write(b"MZ" + str(i).encode() * 600)
    copy("black-listed.txt", os.path.join(share, "1", "listed.exe"))
    status, whole, err = run(["--json", "--no-summary", share])
    whole_rows = sorted(whole.splitlines())
    done = subprocess.run(["parallel", "--will-cite", "-j4", scan, "--json", "--shard", "{}/4",
                           share, ":::", "0", "1", "2", "3"],
                          capture_output=True, env=env, timeout=300)
    rows = rows_of(done.stdout.decode("utf-8"), "parallel")
    summaries = [r["summary"] for r in rows if "summary" in r]
    shard_rows = sorted(json.dumps(r, ensure_ascii=False, separators=(",", ":"))
                        for r in rows if "summary" not in r)
    paths = [r["path"] for r in rows if "summary" not in r]
    if len(summaries) != 4:
        fail(f"parallel: {len(summaries)} summaries")
    if len(paths) != len(set(paths)):
        fail("parallel: a file in two shards")
    if shard_rows != whole_rows:
        fail(f"parallel: {len(shard_rows)} rows against {len(whole_rows)} of one scan")
    if sum(s["other_shard"] for s in summaries) != 3 * len(whole_rows):
        fail(f"parallel: other_shard {[s['other_shard'] for s in summaries]}")
    if any(s["checked"] + s["lists_only"] > 0.5 * len(whole_rows) for s in summaries):
        fail(f"parallel: a shard took most of the share: {summaries}")
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print("scan output: every kind of row valid, shards disjoint and whole")
