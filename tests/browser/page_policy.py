"""The page's Content-Security-Policy in the browser users get (aurivox-webview, WebKitGTK).

    page_policy.py HELPER PAGE_HTML

Needs DISPLAY (the caller starts Xvfb). Opens PAGE_HTML, the built page as the plug-in ships
it, from its file:// URL as the plug-in does, speaking the helper's socket protocol, and
checks:
  - the page's own script runs and reaches the native side (its first "init");
  - its stylesheet applies (the panel's background, the knobs' gradients placed by a class);
  - a call into the page as the plug-in makes it (receiveMessageFromJuce(<json>), evaluated
    through WebKit's API) still reaches the page's code, which answers at once;
  - what a hostile text could put in the page does nothing: an inline <script>, an onerror=
    handler, parsed markup, eval, a style= attribute, and scripts, styles, images and
    fetches from a web server (a local one here, which sees no request at all);
  - the browser reports those as policy violations.
The same probe on a copy of the page without its policy element must see every one of
those work (the local server gets its requests): that shows the probe can see what it
looks for, so its finding nothing on the real page means the policy stopped it.
Prints one line per check; exits 1 when any failed.
"""

import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webview_transport import Helper  # noqa: E402

failures = 0


def check(ok, what, detail=""):
    global failures
    print(("PASS: " if ok else "FAIL: ") + what + (f" ({detail})" if detail else ""), flush=True)
    if not ok:
        failures += 1
    return ok


class Requests(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        Requests.seen.append(self.path)
        kind = {".js": "text/javascript", ".css": "text/css"}.get(os.path.splitext(self.path)[1], "text/plain")
        body = b"__policyProbe('remote script')" if self.path.endswith(".js") else b"body{outline:1px solid red}"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# Evaluated in the page through WebKit's API, as the plug-in's own calls are. Every attempt
# that runs calls __policyProbe(name); every load asks the local server. The probe answers
# with what it saw once the loads have had time to fail or finish.
PROBE = r"""
(() => {
  const post = (m) => window.webkit.messageHandlers.aurivox.postMessage(JSON.stringify(m));
  const ran = [], thrown = {}, violations = [];
  window.__policyProbe = (what) => ran.push(what);
  addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective || e.violatedDirective));
  const server = 'http://127.0.0.1:PORT';
  const attempt = (name, f) => { try { f(); } catch (e) { thrown[name] = String(e).slice(0, 120); } };
  const add = (tag, attrs, text) => {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    if (text) el.appendChild(document.createTextNode(text));
    document.body.appendChild(el);
  };
  attempt('inline script', () => add('script', {}, "__policyProbe('inline script')"));
  attempt('remote script', () => add('script', { src: server + '/remote.js' }));
  attempt('onerror handler', () => add('img', { src: 'missing.png', onerror: "__policyProbe('onerror handler')" }));
  attempt('parsed markup', () => document.body.insertAdjacentHTML('beforeend',
    '<img src="missing.png" onerror="__policyProbe(\'parsed markup\')">'));
  attempt('eval', () => eval("__policyProbe('eval')"));
  attempt('remote stylesheet', () => add('link', { rel: 'stylesheet', href: server + '/remote.css' }));
  attempt('remote image', () => add('img', { src: server + '/remote.png' }));
  attempt('fetch', () => fetch(server + '/fetch').then(() => ran.push('fetch'), () => {}));
  const styled = document.createElement('div');
  attempt('style attribute', () => { styled.setAttribute('style', 'color: rgb(1, 2, 3)'); document.body.appendChild(styled); });
  setTimeout(() => {
    if (getComputedStyle(styled).color === 'rgb(1, 2, 3)') ran.push('style attribute');
    const defs = document.querySelector('.paint-defs');
    post({ eventType: 'probe', data: {
      ran, thrown, violations,
      background: getComputedStyle(document.body).backgroundColor,
      paintDefs: defs ? getComputedStyle(defs).position : 'missing',
      controls: document.querySelectorAll('.control').length,
    } });
  }, 1500);
})()
"""

ATTEMPTS = ["inline script", "remote script", "onerror handler", "parsed markup", "eval", "style attribute"]
LOADS = ["/remote.js", "/remote.css", "/remote.png", "/fetch"]


def open_page(program, page):
    """The helper with the page loaded and its script running: (helper, frame iterator)."""
    helper = Helper(program)
    frames = helper.frames(60)
    kind, _ = next(frames)
    check(kind == "W", "the helper reports its window first")
    helper.send("L", "file://" + page)
    return helper, frames


def next_message(frames, event_type):
    for kind, payload in frames:
        if kind == "T":
            return {"eventType": "web process ended", "data": payload.decode()}
        if kind == "M":
            message = json.loads(payload)
            if message.get("eventType") == event_type:
                return message
    return None


def probe(helper, frames, port):
    helper.send("E", PROBE.replace("PORT", str(port)))
    message = next_message(frames, "probe")
    return message["data"] if message and message["eventType"] == "probe" else {"failed": message}


def close(helper):
    helper.sock.close()
    try:
        helper.proc.wait(timeout=5)
    except Exception:
        helper.proc.kill()


def visit(program, page, port):
    """Opens the page, calls into it as the plug-in does, runs the probe: what each showed."""
    Requests.seen = []
    helper, frames = open_page(program, page)
    init = next_message(frames, "Plugin::init")

    # The plug-in's way in: receiveMessageFromJuce(<json>) evaluated through WebKit's API. The
    # page answers "reinitialise" with an init at once, inside the call, so three calls between
    # two markers (evaluated in order) give three inits between them; the page's own retries
    # (1.5 s apart) could add one at most.
    marker = "window.webkit.messageHandlers.aurivox.postMessage(JSON.stringify({eventType: 'marker'}))"
    helper.send("E", marker)
    for _ in range(3):
        helper.send("E", 'receiveMessageFromJuce({"eventType":"reinitialise"})')
    helper.send("E", marker)
    inits, markers = 0, 0
    for kind, payload in frames:
        if kind == "M":
            event = json.loads(payload).get("eventType")
            markers += event == "marker"
            inits += markers == 1 and event == "Plugin::init"
            if markers == 2:
                break

    found = probe(helper, frames, port)
    close(helper)
    return init, (markers, inits), found, list(Requests.seen)


def variant(page, folder, name, edit):
    """A copy of the page in FOLDER, named NAME, with its policy element replaced by EDIT's text."""
    html = open(page, encoding="utf-8").read()
    edited = re.sub(r'\s*<meta http-equiv="Content-Security-Policy" content="([^"]*)" */?>', edit, html, count=1)
    assert edited != html, "the policy element was not found to edit"
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(edited)
    return path


def run(program, page, port):
    html = open(page, encoding="utf-8").read()
    policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)"', html)
    if not check(policy is not None, "the shipped page carries its policy element", page):
        return
    print(f"policy: {policy.group(1)}", flush=True)

    init, (markers, inits), found, asked = visit(program, page, port)
    check(init is not None and init.get("data") == {"isReady": "1"}, "the page's own script runs and says init",
          str(init))
    check(markers == 2 and inits >= 3, "the plug-in's calls into the page still reach its code",
          f"{inits} inits answered 3 calls")
    if not check("ran" in found, "the probe answered", str(found)):
        return
    check(found["background"] == "rgb(10, 12, 15)", "the page's stylesheet applies", found["background"])
    check(found["paintDefs"] == "absolute", "the knobs' gradients are placed by the stylesheet", found["paintDefs"])
    check(found["controls"] == 8, "the panel is built: eight controls", str(found["controls"]))
    check(found["ran"] == [], "nothing injected ran", ", ".join(found["ran"]))
    check(asked == [], "nothing was asked of a web server", ", ".join(asked))
    check(len(found["violations"]) > 0, "the browser reported the attempts as policy violations",
          ", ".join(sorted(set(found["violations"]))))
    if found["thrown"]:
        print("refused with an exception: " + "; ".join(f"{k}: {v}" for k, v in found["thrown"].items()), flush=True)

    folder = tempfile.mkdtemp(prefix="aurivox-page-policy-")
    try:
        # Trusted Types refuses most of the attempts before the sources are even looked at; the
        # sources must hold on their own too (a browser without Trusted Types has only them).
        def sources_only(match):
            kept = [d for d in match.group(1).split("; ") if "trusted-types" not in d]
            return f'\n    <meta http-equiv="Content-Security-Policy" content="{"; ".join(kept)}" />'

        init, bridge, found, asked = visit(program, variant(page, folder, "sources-only.html", sources_only), port)
        check(init is not None and bridge[1] >= 3, "sources only: the page still runs and answers the plug-in",
              f"init {init}, {bridge[1]} inits")
        check(found.get("ran") == [], "sources only: nothing injected ran", str(found.get("ran", found)))
        check(asked == [], "sources only: nothing was asked of a web server", ", ".join(asked))
        script = sorted(v for v in set(found.get("violations", [])) if v.startswith("script-src"))
        check(bool(script), "sources only: the script sources refused the injected scripts", ", ".join(script))

        # The control: the same probe on the page without any policy sees everything work.
        init, bridge, found, asked = visit(program, variant(page, folder, "no-policy.html", lambda m: ""), port)
        missing = [a for a in ATTEMPTS if a not in found.get("ran", [])]
        check(not missing, "control: without the policy every injected script runs", f"not run: {missing}")
        unasked = [p for p in LOADS if p not in asked]
        check(not unasked, "control: without it the web server is asked for everything", f"not asked: {unasked}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    program, page = sys.argv[1], os.path.realpath(sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Requests)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    try:
        run(program, page, port)
    finally:
        server.shutdown()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
