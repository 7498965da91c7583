#!/usr/bin/python3
"""Drives the admin console in headless Chromium over the DevTools protocol.

usage: console_browser.py CHROMIUM CONSOLE_URL TOKEN KICKED_ID BANNED_ID SCREENSHOT

Opens the console, types the token and waits for both sessions' rows and a
few chart samples. Kick asks first: cancelled, nothing happens; confirmed,
the console reports the kick as a success. Ban asks for a duration (1 hour
preset) and a reason: a ban the server refuses (an emptied pattern) is shown
as a failure; the screenshot is taken with the ban's confirmation open, and
the confirmed ban is reported as a success. Exits 0 when all of that happened.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

STEP_TIMEOUT = 20.0


class Page:
    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=STEP_TIMEOUT, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def evaluate(self, expression, await_promise=False):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=await_promise)
        return result.get("result", {}).get("value")

    def wait_for(self, expression, what):
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            if self.evaluate(expression):
                return
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for " + what)

    def click(self, selector):
        box = self.evaluate(
            f"(() => {{ const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)


def main():
    chromium, url, token, kicked, banned, screenshot = sys.argv[1:7]
    profile = tempfile.mkdtemp(prefix="kavora-console-")
    browser = subprocess.Popen(
        [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--remote-debugging-port=0", "--remote-allow-origins=*", f"--user-data-dir={profile}",
         "--window-size=1280,1000", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + STEP_TIMEOUT
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.monotonic() > deadline or browser.poll() is not None:
                raise RuntimeError("the browser did not open its debugging port")
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=STEP_TIMEOUT) as answer:
            targets = json.load(answer)
        page = Page(next(t for t in targets if t["type"] == "page")["webSocketDebuggerUrl"])

        page.call("Page.enable")
        page.call("Page.navigate", url=url)
        page.wait_for("document.readyState === 'complete' && !!document.getElementById('token')", "the console")
        page.evaluate("document.getElementById('token').focus()")
        page.call("Input.insertText", text=token)
        page.click("#connect")
        def row(connection):
            return f'#sessions tbody tr[data-id="{connection}"]'

        def message(text, kind):
            return (f"document.getElementById('message').textContent === {json.dumps(text)}"
                    f" && document.getElementById('message').className === {json.dumps(kind)}")

        dialog_open = "document.getElementById('confirm').open"
        for connection in (kicked, banned):
            page.wait_for(f"!!document.querySelector({json.dumps(row(connection))})", "the session's row")
        page.wait_for("Number(document.getElementById('chart').dataset.samples || 0) >= 3", "chart samples")
        labels = page.evaluate("document.getElementById('stage').textContent")
        for label in ("Server name", "Stage", "Connections / capacity"):
            if label not in labels:
                raise RuntimeError(f"the header lacks the label {label!r}: {labels!r}")
        if not page.evaluate("(document.getElementById('chart').dataset.axes || '').startsWith('connections 0-')"):
            raise RuntimeError("the chart has no connections axis")

        # Kick asks first; Cancel leaves the session alone.
        page.click(row(kicked) + " button.kick")
        page.wait_for(dialog_open, "the kick's confirmation")
        page.click("#confirm-cancel")
        page.wait_for("!" + dialog_open, "the confirmation to close")
        # A whole refresh later, the row is still there and nothing was said.
        if not page.evaluate(f"refresh().then(() => !!document.querySelector({json.dumps(row(kicked))})"
                             " && document.getElementById('message').textContent === '')", await_promise=True):
            raise RuntimeError("a cancelled kick did something")
        page.click(row(kicked) + " button.kick")
        page.wait_for(dialog_open, "the kick's confirmation")
        page.click("#confirm-ok")
        page.wait_for(message(f"Kicked session {kicked}", "ok"), "the console to report the kick")

        # Ban: a duration of 1 hour preset and a reason; a refused ban is a failure.
        page.click(row(banned) + " button.ban")
        page.wait_for(dialog_open, "the ban's confirmation")
        if page.evaluate("document.getElementById('ban-duration').value") != "3600":
            raise RuntimeError("the ban's duration is not preset to 1 hour")
        page.evaluate("document.getElementById('ban-pattern').value = ''")
        page.click("#confirm-ok")
        page.wait_for("document.getElementById('message').className === 'error'"
                      " && document.getElementById('message').textContent.startsWith('Failed: ')",
                      "the console to report the refused ban as a failure")
        page.click(row(banned) + " button.ban")
        page.wait_for(dialog_open, "the ban's confirmation")
        page.evaluate("document.getElementById('ban-reason').focus()")
        page.call("Input.insertText", text="spamming the chat")
        shot = page.call("Page.captureScreenshot", format="png")
        with open(screenshot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        page.click("#confirm-ok")
        page.wait_for("document.getElementById('message').className === 'ok' && document.getElementById('message')"
                      ".textContent.startsWith('Banned 127.0.0.1 for 1 hour; ')", "the console to report the ban")
        return 0
    except Exception as error:  # every failure is the test's answer
        print("console_browser:", error, file=sys.stderr)
        return 1
    finally:
        browser.kill()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
