#!/usr/bin/python3
"""A running console swaps in a 1M-digest black list: how long from the update's switch of the
pointer to the new engine set in use (noticed, then loaded), and the page's get_state answer
times during the swap against the same console idle, as a ratio.

  bench/update/swap_bench.py [--digests N] [--idle-calls N] BUILD_DIR

BUILD_DIR holds the demo install (demo/QORVA) and the stand-in updater
(update/qorva_update_step_child). Nothing outside a temporary folder of its own is written; the
console is its child alone and serves on 127.0.0.1.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def figures(name, values):
    return (f"{name}: {len(values)} calls, median {statistics.median(values):.2f} ms, "
            f"p99 {percentile(values, 99):.2f} ms, max {max(values):.2f} ms")


class Console:
    def __init__(self, program, env):
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen([program], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.lock:
                self.lines.append((time.monotonic(), line))

    def wait_line(self, prefix, limit=60.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.lock:
                for when, line in self.lines:
                    if line.startswith(prefix):
                        return when, line
            time.sleep(0.002)
        raise RuntimeError("the console never said: " + prefix)


class Page:
    def __init__(self, address):
        self.base = address.split("/index.html")[0]
        self.token = address.split("#token=")[1]

    def call(self, command):
        request = urllib.request.Request(self.base + "/api/" + command, data=b"[]", method="POST",
                                         headers={"X-Qorva-Token": self.token,
                                                  "Content-Type": "application/json"})
        started = time.monotonic()
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()
        return (time.monotonic() - started) * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--digests", type=int, default=1_000_000)
    parser.add_argument("--idle-calls", type=int, default=300)
    parser.add_argument("build")
    args = parser.parse_args()
    demo = os.path.join(args.build, "demo")
    child = os.path.join(args.build, "update", "qorva_update_step_child")
    work = tempfile.mkdtemp(prefix="qorva-swap-bench-")
    console = None
    try:
        install = os.path.join(work, "install")
        os.makedirs(install)
        for part in ("UI", "Engine"):
            shutil.copytree(os.path.join(demo, part), os.path.join(install, part))
        source = os.path.join(work, "new", "Engine")
        shutil.copytree(os.path.join(demo, "Engine"), source)
        black = os.path.join(source, "virus", "virus-SHA-256", "black", "QORVA Security-virus.json")
        with open(black, "w") as out:
            out.write('{"file_hashes": [')
            out.write(",".join('"%064X"' % (i * 2654435761 + 1) for i in range(args.digests)))
            out.write("]}")
        for folder in ("profile", "run", "config", "data", "machine"):
            os.makedirs(os.path.join(work, folder), mode=0o700)
        env = {"PATH": os.environ.get("PATH", ""), "HOME": os.path.join(work, "profile"),
               "QORVA_WINDOW": "headless", "QORVA_INSTALL_ROOT": install,
               "USERPROFILE": os.path.join(work, "profile"),
               "XDG_RUNTIME_DIR": os.path.join(work, "run"),
               "XDG_CONFIG_HOME": os.path.join(work, "config"),
               "XDG_DATA_HOME": os.path.join(work, "data"),
               "QORVA_MACHINE_CONTENT": os.path.join(work, "machine"),
               "QORVA_PROCESS_SCOPE": str(os.getpid()),
               "QORVA_WATCH_SCOPE": "none",
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(work, "no-bus")}
        console = Console(os.path.join(demo, "QORVA"), env)
        console.wait_line("[系统] 所有引擎加载完成")
        _, line = console.wait_line("[系统] 页面地址文件: ")
        with open(line.split(": ", 1)[1]) as f:
            page = Page(f.read().strip())

        idle = [page.call("get_state") for _ in range(args.idle_calls)]

        during = []
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                during.append((time.monotonic(), page.call("get_state")))

        poller = threading.Thread(target=poll)
        poller.start()
        subprocess.run([child, os.path.join(work, "machine"), source, "1"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        switched = time.monotonic()
        noticed, _ = console.wait_line("[更新] 正在载入新内容")
        loaded, _ = console.wait_line("[更新] 已载入新内容")
        time.sleep(0.2)
        stop.set()
        poller.join()
        swap = [ms for when, ms in during if switched <= when <= loaded]
        if not swap:
            swap = [ms for _, ms in during]
        print(f"{args.digests} digests: noticed {1000 * (noticed - switched):.0f} ms after the "
              f"switch, loaded and published in {1000 * (loaded - noticed):.0f} ms "
              f"(switch to in use: {1000 * (loaded - switched):.0f} ms)")
        print(figures("get_state idle", idle))
        print(figures("get_state during the swap", swap))
        print(f"ratio during / idle: median {statistics.median(swap) / statistics.median(idle):.2f}, "
              f"max {max(swap) / max(idle):.2f}")
    finally:
        if console:
            console.process.kill()
            console.process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
