"""The headless console of an install, through its address file: the page is served, the state
says the engines and the quarantine are there, and the page's close is sent.
    page_and_close.py <address file>"""
import http.client
import json
import sys
import urllib.request

address = open(sys.argv[1]).read().strip()
base, token = address.split("/index.html#token=")
assert base.startswith("http://127.0.0.1:"), base
page = urllib.request.urlopen(base + "/index.html", timeout=10).read().decode()
assert "<html" in page.lower(), "index.html is no page"


def call(command, *args):
    request = urllib.request.Request(base + "/api/" + command, data=json.dumps(list(args)).encode(),
                                     headers={"X-Qorva-Token": token, "Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(request, timeout=10).read() or b"null")


state = call("get_state")
assert state["engines"]["ai_detector"]["present"] is True, state["engines"]
assert state["quarantine_ready"] is True, state
try:
    call("close")
except (OSError, http.client.HTTPException) as e:  # the server may stop before its answer is out
    print("close:", e)
