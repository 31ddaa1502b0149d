#!/usr/bin/env python3
"""The real application driven through WebKit's WebDriver (run by CTest under xvfb-run).

WebKitWebDriver starts the program for a session; the program lets that session drive its main
window's page. The test walks the page as a user would: the home screen renders, a folder added
through the bridge appears, a moment is saved from the quick-save dialog opened by the global
shortcut. It also checks the shell's routing (unknown commands, refused shell commands, the login
item) and leaves screenshots in the folder named by MORROWEN_E2E_SHOTS when that is set.

Usage: e2e_webdriver.py <morrowen binary>
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

APP = os.path.abspath(sys.argv[1])
DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
SHOTS = os.environ.get("MORROWEN_E2E_SHOTS")
passes = 0
failures = 0


def check(what, ok, detail=""):
    global passes, failures
    if ok:
        passes += 1
        print("ok:", what)
    else:
        failures += 1
        print("FAIL:", what, detail)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, "/session/%s%s" % (self.session, path), body, timeout)

    def run(self, script, *args):
        """Runs an async function body in the page; a returned promise is awaited."""
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait_for(self, what, script, limit=30):
        end = time.time() + limit
        last = None
        while time.time() < end:
            try:
                last = self.run(script)
                if last:
                    check(what, True)
                    return last
            except RuntimeError as e:
                last = str(e)
            time.sleep(0.3)
        check(what, False, "last: %r" % (last,))
        return None

    def shot(self, name):
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        png = self.s("GET", "/screenshot")
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(png))
        subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + "-screen.png")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


INVOKE = "return window.__MORROWEN_BRIDGE__.invoke(arguments[0], arguments[1])" \
         ".then(v => ({ok: v}), e => ({err: e}));"


def main():
    work = tempfile.mkdtemp(prefix="morrowen-e2e-")
    env = dict(os.environ)
    for key in ("home", "run", "config", "data", "cache"):
        os.makedirs(os.path.join(work, key), mode=0o700)
    env.update(HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
               XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CACHE_HOME=os.path.join(work, "cache"))
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    project = os.path.join(work, "home", "Projects", "thesis")
    os.makedirs(project)
    with open(os.path.join(project, "chapter1.md"), "w") as f:
        f.write("# Chapter one\n\nIt was a dark and stormy night.\n")
    with open(os.path.join(project, "notes.txt"), "w") as f:
        f.write("remember the figures\n")

    port = free_port()
    driver_proc = subprocess.Popen([DRIVER, "--port=%d" % port], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(port)
    try:
        for _ in range(100):
            try:
                d.call("GET", "/status", timeout=2)
                break
            except Exception:
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": APP, "args": []}}}}
        d.session = d.call("POST", "/session", caps, timeout=120)["sessionId"]
        check("a WebDriver session drives the application", bool(d.session))

        url = d.s("GET", "/url")
        check("the page is served from the application's own scheme", url == "morrowen://localhost/index.html", url)
        check("the page sees the bridge", d.run("return typeof window.__MORROWEN_BRIDGE__.invoke") == "function")

        # The shell's routing.
        r = d.run(INVOKE, "list_Folders", {})
        check("an unknown command is rejected with its name", r == {"err": "Command list_Folders not found"}, r)
        r = d.run(INVOKE, "list_folders\u0000zzz", {})
        check("a name with a NUL inside is an unknown name, shown whole",
              r == {"err": "Command list_folders\\u0000zzz not found"}, r)
        r = d.run(INVOKE, "plugin:opener|open_url", {"url": "https://example.invalid/"})
        check("a shell command outside the page's permissions is refused",
              "err" in r and "not allowed" in r["err"], r)
        r = d.run(INVOKE, "list_snapshots", {})
        check("a command's own failure reaches the page as its text",
              r == {"err": "invalid args `folderId` for command `list_snapshots`: "
                            "command list_snapshots missing required key folderId"}, r)

        # The login item, through the page's permitted calls.
        entry = os.path.join(work, "config", "autostart", "com.velmarquisto.morrowen.desktop")
        check("the login item starts off", d.run(INVOKE, "plugin:autostart|is_enabled", {}) == {"ok": False})
        d.run(INVOKE, "plugin:autostart|enable", {})
        check("enabling writes the autostart entry", os.path.isfile(entry))
        if os.path.isfile(entry):
            text = open(entry).read()
            check("the entry starts the program hidden", 'Exec="%s" --hidden\n' % APP in text, text)
            v = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            check("the entry is a valid desktop entry", v.returncode == 0, v.stdout + v.stderr)
        check("the login item reads as on", d.run(INVOKE, "plugin:autostart|is_enabled", {}) == {"ok": True})
        d.run(INVOKE, "plugin:autostart|disable", {})
        check("disabling removes the entry", not os.path.exists(entry))

        # The native folder chooser: Escape is a cancel (null); a typed folder and Enter choose it.
        pick = os.path.join(work, "home", "Pick me")
        os.makedirs(pick)
        start = ("window.__chosen = 'pending'; window.__MORROWEN_BRIDGE__.invoke('plugin:dialog|open_folder',"
                 " {title: 'Choose a folder for Morrowen to protect'})"
                 ".then(v => window.__chosen = v, e => window.__chosen = 'rejected: ' + e); return true;")

        def chooser_open():
            end = time.time() + 15
            while time.time() < end:
                r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                    "^Choose a folder for Morrowen to protect$"], capture_output=True, text=True)
                if r.stdout.strip():
                    time.sleep(0.5)
                    return True
                time.sleep(0.2)
            return False

        d.run(start)
        check("the folder chooser opens with the page's title", chooser_open())
        subprocess.run(["xdotool", "key", "Escape"], timeout=30)
        d.wait_for("Escape in the chooser answers null",
                   "return window.__chosen === null ? 'null' : (window.__chosen === 'pending' ? null : "
                   "'unexpected: ' + window.__chosen)")
        d.run(start)
        if chooser_open():
            subprocess.run(["xdotool", "key", "ctrl+l"], timeout=30)
            time.sleep(0.3)
            subprocess.run(["xdotool", "type", "--delay", "20", pick], timeout=60)
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", "Return"], timeout=30)
            chosen = d.wait_for("a chosen folder is answered",
                                "return window.__chosen !== 'pending' && window.__chosen")
            check("the answer is the chosen folder's absolute path", chosen == pick, chosen)

        # First use: the onboarding shows; mark it done and the home screen renders.
        d.wait_for("the onboarding renders", "return document.body.innerText.includes('Get started')")
        d.shot("1-onboarding")
        d.run(INVOKE, "set_onboarded", {"done": True})
        d.run("location.reload(); return true;")
        home = d.wait_for("the home screen renders",
                          "return document.querySelector('#root') && document.body.innerText.length > 0 && "
                          "!document.body.innerText.includes('Get started') && document.body.innerText")
        d.shot("2-home-empty")

        # A folder added through the bridge appears on the home screen.
        r = d.run(INVOKE, "add_folder", {"path": project, "label": None, "mode": None})
        check("add_folder answers the folder", "ok" in r and r["ok"]["path"] == project, r)
        folder_id = r.get("ok", {}).get("id")
        d.run("location.reload(); return true;")
        d.wait_for("the added folder appears on the home screen",
                   "return document.body.innerText.includes('thesis')")
        d.shot("3-home-folder")

        # The global shortcut opens the quick-save dialog; Enter saves the named moment.
        before = d.run(INVOKE, "list_snapshots", {"folderId": folder_id}).get("ok", [])
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+shift+m"], env=env, timeout=30)
        opened = d.wait_for("Ctrl+Shift+M opens the quick-save dialog",
                            "return !!document.querySelector('.dialog.quick input')")
        if opened:
            el = d.s("POST", "/element", {"using": "css selector", "value": ".dialog.quick input"})
            el_id = list(el.values())[0]
            d.s("POST", "/element/%s/value" % el_id, {"text": "before the rewrite"})
            d.shot("4-quick-save")
            d.s("POST", "/element/%s/value" % el_id, {"text": "\ue007"})
            saved = d.wait_for("the moment is saved",
                               "return window.__MORROWEN_BRIDGE__.invoke('list_snapshots', {folderId: %d})"
                               ".then(l => l.length > %d ? l : null)" % (folder_id, len(before)))
            if saved:
                newest = saved[0]
                check("the saved moment carries the name and kind manual",
                      newest["label"] == "before the rewrite" and newest["kind"] == "manual", newest)
            if SHOTS:
                time.sleep(1.5)  # let the toast settle for the picture
            d.shot("5-after-save")

        # One press of the shortcut is one event with the payload null; releasing the keys sends nothing.
        d.run("window.__quick = []; return window.__MORROWEN_BRIDGE__.listen('quick-snapshot',"
              " p => window.__quick.push(p)).then(() => true);")
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+shift+m"], env=env, timeout=30)
        d.wait_for("the press sends quick-snapshot", "return window.__quick.length > 0")
        time.sleep(1)  # nothing to wait for: the release must add nothing
        got = d.run("return window.__quick;")
        check("one press of the shortcut sends one quick-snapshot with null", got == [None], got)
        subprocess.run(["xdotool", "key", "Escape"], timeout=30)
    finally:
        if d.session:
            try:
                d.s("DELETE", "", timeout=30)
            except Exception:
                pass
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passes, failures))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
