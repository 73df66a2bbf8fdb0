#!/usr/bin/env bash
# The console's native host under Wine on its web view road: a copy of the demo install with a
# stand-in libwebview.dll (a plain window, no web view) that records each call and the window's
# state. The page's address goes to the web view with a token that serves the page from Linux;
# the window is one frameless 1000x648 popup on the taskbar, centred, titled and visible; the
# page's minimise makes it iconic, a later start brings it back, a drag without a button down
# changes nothing, and the page's close ends the console with status 0, its web view folder
# gone and no token in the log. At 144 DPI the window is scaled and kept on the screen, and its
# own close ends the console as well. The page's commands run on the server's threads, so each
# one reaches the window through dispatch(). Own prefix and X display; exit 77 without Xvfb.
#   webview_window_windows.sh <demo QORVA.exe> <fake libwebview.dll> <python>
set -euo pipefail
qorva="$1" fake="$2" python="$3"
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 77; }
source "$(dirname "$0")/../../testing/test_support.sh"

qorva_work_folder
qorva_private_wine_prefix
qorva_private_display

install="$work/install"
demo="$(dirname "$qorva")"
mkdir "$install"
cp -a "$demo/QORVA.exe" "$demo/onnxruntime.dll" "$demo/UI" "$demo/Engine" "$demo/talvoLOGO.ico" \
  "$install/"
cp "$fake" "$install/libwebview.dll"


export QORVA_WINDOW=native QORVA_PROCESS_SCOPE=none
QORVA_INSTALL_ROOT="$(winepath -w "$install")"
QORVA_FAKE_WEBVIEW_RECORD="$(winepath -w "$work/record.txt")"
export QORVA_INSTALL_ROOT QORVA_FAKE_WEBVIEW_RECORD

"$python" - "$work" "$install/QORVA.exe" <<'EOF'
import glob, os, re, subprocess, sys, time, urllib.error, urllib.request

work, qorva = sys.argv[1:3]
record_path = os.path.join(work, "record.txt")
started = []

def text_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""

def fail(what):
    print("FAIL:", what)
    for name in ("out.txt", "second.txt", "third.txt", "record.txt"):
        print("---", name)
        print(text_of(os.path.join(work, name))[-6000:])
    sys.exit(1)

def start(output):
    with open(os.path.join(work, output), "wb") as out:
        p = subprocess.Popen(["/usr/lib/wine/wine64", qorva], stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT)
    started.append(p)
    return p

def records(since=0):
    return text_of(record_path).splitlines()[since:]

def states(since=0):
    found = []
    for line in records(since):
        if line.startswith("state "):
            head, _, title = line.partition(" title=")
            state = dict(item.split("=", 1) for item in head.split()[1:])
            state["title"] = title
            found.append(state)
    return found

def wait_for(what, probe, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out: " + what)

# Under Wine a console that ends while ONNX Runtime still sets itself up (it probes Direct3D) is
# now and then killed instead of exiting: each start is let load its engines first.
def engines_loaded(output):
    wait_for("the engines loaded", lambda: "[系统] 所有引擎加载完成" in text_of(
        os.path.join(work, output)), seconds=60)

def ends_with_zero(process, what):
    try:
        status = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail(what + " still runs")
    if status != 0:
        fail("%s ended with status %d" % (what, status))

def latest_state(pred, since=0):
    return lambda: next((s for s in states(since)[-1:] if pred(s)), None)

def post(base, command, token):
    req = urllib.request.Request(base + "/api/" + command, data=b"[]", method="POST",
                                 headers={"X-Qorva-Token": token,
                                          "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code

def rect(text):
    return [int(v) for v in text.split(",")]

def check_placed(state, width, height):
    """Frameless, so the window is the client area; centred in the work area, or from its
    corner when it does not fit."""
    left, top, right, bottom = rect(state["window"])
    wl, wt, wr, wb = rect(state["work"])
    size = (right - left, bottom - top)
    if state["client"] != "%dx%d" % (width, height) or size != (width, height):
        fail("not %dx%d without a frame: client %s, window %s" %
             (width, height, state["client"], state["window"]))
    x = wl + max(0, (wr - wl - width) // 2)
    y = wt + max(0, (wb - wt - height) // 2)
    if abs(left - x) > 1 or abs(top - y) > 1:
        fail("not placed at %d,%d: window %s in the work area %s" %
             (x, y, state["window"], state["work"]))

try:
    console = start("out.txt")
    navigate = wait_for("the page's address went to the web view", lambda: next(
        (l for l in records() if l.startswith("navigate ")), None))
    shown = wait_for("the window shown", latest_state(lambda s: s["visible"] == "1"))

    # The calls that made the window, in order, all on the window's thread.
    calls = [l for l in records() if not l.startswith(("state ", "dispatch "))]
    expected = [None, None, "default background=FFF6F7F9",
                "get_window thread=ui", "set_title thread=ui QORVA Security",
                "set_size thread=ui 1000x648 hint=3", None, "run thread=ui"]
    if len(calls) < len(expected) or any(
            e is not None and c != e for c, e in zip(calls, expected)):
        fail("the web view's calls: %r" % calls[:len(expected)])
    if not re.fullmatch(r"create debug=0 window=none pid=[0-9]+", calls[0]):
        fail("not a web view of its own window: " + calls[0])
    data_folder = re.fullmatch(r"user data folder=(.*\\Temp\\qorva-webview-[^\\]+) exists=1",
                               calls[1])
    if not data_folder:
        fail("no private user data folder of the run: " + calls[1])
    address = navigate.split(" ", 2)[2]
    if not re.fullmatch(r"http://127\.0\.0\.1:[0-9]+/index\.html#token=[0-9a-f]{16,}", address):
        fail("not the page's address: " + address)
    page, token = address.split("#token=")
    base = page.rsplit("/", 1)[0]

    # The address reaches the served page from Linux; its token alone opens the bridge.
    with urllib.request.urlopen(page, timeout=10) as r:
        if r.status != 200 or b"<html" not in r.read().lower():
            fail("no page at " + page)
    if post(base, "get_config", "0" * len(token)) != 403:
        fail("a wrong token was let in")
    if post(base, "get_config", token) != 200:
        fail("the token was refused")

    # One frameless popup of 1000x648 on the taskbar, in the middle of the work area.
    want = {"caption": "0", "thickframe": "0", "popup": "1", "minimizebox": "1",
            "maximizebox": "0", "appwindow": "1", "toolwindow": "0", "visible": "1",
            "iconic": "0", "dpi": "96", "brush": "F6F7F9",
            "title": "QORVA Security"}
    wrong = {k: shown[k] for k, v in want.items() if shown[k] != v}
    if wrong:
        fail("the window's state: %r" % wrong)
    check_placed(shown, 1000, 648)

    # The page's minimise, from a server thread through dispatch().
    dispatched = sum(l.startswith("dispatch thread=other") for l in records())
    if post(base, "minimize", token) != 200:
        fail("the page's minimise")
    wait_for("the window minimised", latest_state(lambda s: s["iconic"] == "1"))
    if sum(l.startswith("dispatch thread=other") for l in records()) <= dispatched:
        fail("the minimise did not go through dispatch()")

    # A later start hands over and ends 0; the window comes back.
    second = start("second.txt")
    ends_with_zero(second, "the later start")
    if "[系统] 控制台已在运行, 已切换到它的窗口" not in text_of(os.path.join(work, "second.txt")):
        fail("the later start did not hand over")
    back = wait_for("the window restored", latest_state(
        lambda s: s["iconic"] == "0" and s["visible"] == "1"))

    # A drag that starts with no button down moves nothing and breaks nothing.
    if post(base, "window_start_move", token) != 200:
        fail("the page's drag")
    time.sleep(0.5)
    if post(base, "get_config", token) != 200 or console.poll() is not None:
        fail("the console did not outlive the drag")
    after = states()[-1]
    if (after["window"], after["iconic"], after["visible"]) != (back["window"], "0", "1"):
        fail("the drag changed the window: %s -> %s" % (back["window"], after["window"]))

    # The page's close ends the loop on the window's thread and the console with status 0.
    engines_loaded("out.txt")
    if post(base, "close", token) != 200:
        fail("the page's close")
    ends_with_zero(console, "the console, after the page's close,")
    lines = records()
    for line in ("terminate thread=ui", "run ended", "destroy thread=ui"):
        if line not in lines:
            fail("no call: " + line)
    off_thread = [l for l in lines if "thread=other" in l and not l.startswith("dispatch ")]
    if off_thread:
        fail("called off the window's thread: %r" % off_thread)

    log = text_of(os.path.join(work, "out.txt"))
    if "[系统] 已用网页视图打开页面" not in log:
        fail("the log does not name the web view's road")
    browser_opened = os.path.exists(os.path.join(work, "browser.txt"))
    if "无法创建网页视图" in log or "浏览器" in log or browser_opened:
        fail("a browser's road was taken")
    if token in log or token in text_of(os.path.join(work, "second.txt")):
        fail("the token is in the log")

    # At 144 DPI the window is 1.5 times the size, larger than the screen: kept on it. Its own
    # close (the taskbar's, Alt+F4) ends the web view's loop without terminate(); while the
    # active defense runs the console goes on in the background, and the page's quit ends it.
    subprocess.run(["/usr/lib/wine/wine64", "reg", "add", r"HKCU\Control Panel\Desktop", "/v",
                    "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=True)
    since = len(records())
    console = start("third.txt")
    scaled = wait_for("the window shown again",
                      latest_state(lambda s: s["visible"] == "1", since))
    if scaled["dpi"] != "144":
        fail("not at 144 DPI: %r" % scaled)
    check_placed(scaled, 1500, 972)
    pid = re.fullmatch(r"create .* pid=([0-9]+)", records(since)[0]).group(1)
    engines_loaded("third.txt")
    # Without /f, taskkill asks the process's top-level windows to close.
    subprocess.run(["/usr/lib/wine/wine64", "taskkill", "/pid", pid], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    wait_for("the window's close", lambda: all(
        l in records(since) for l in ("close", "window destroyed", "run ended", "destroy thread=ui")))
    lines = records(since)
    if "terminate thread=ui" in lines:
        fail("the window's close went through terminate(): %r" %
             [l for l in lines if not l.startswith("state ")])
    time.sleep(0.5)
    if console.poll() is not None:
        fail("the console ended with its window while protecting")
    if "[系统] 窗口已关闭, QORVA 在后台继续防护" not in text_of(os.path.join(work, "third.txt")):
        fail("the background is not said")
    third_address = next(l for l in lines if l.startswith("navigate ")).split(" ", 2)[2]
    third_page, third_token = third_address.split("#token=")
    if post(third_page.rsplit("/", 1)[0], "close", third_token) != 200:
        fail("the page's quit in the background")
    ends_with_zero(console, "the console, quit in the background,")
    if third_token in text_of(os.path.join(work, "third.txt")):
        fail("the token is in the log")

    left_over = glob.glob(os.path.join(work, "prefix/drive_c/users/*/**/qorva-webview-*"),
                          recursive=True)
    if left_over:
        fail("left behind: %r" % left_over)
finally:
    for p in started:
        if p.poll() is None:
            p.kill()
print("native host under Wine: the page in the web view's window, minimised, restored, closed")
EOF
