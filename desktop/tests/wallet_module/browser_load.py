"""The wallet module loaded by a real browser page under the wallet page's content policy.

A loopback server (port chosen by the system) serves page/index.html, page/page.js and the built module
under /wallet/pkg/, every answer with the policy header below; Chromium (headless) or WebKitGTK (a web
view under Xvfb) opens the page, whose script loads the module from its URL, uses it and posts its outcome.
The test passes when the page reports PASS, no policy was violated and nothing was asked for but the page,
its script, the module's two files and the report. Every process started here is stopped by its pid.

Usage: browser_load.py --pkg PKG_DIR --browser chromium|webkit
"""
import argparse
import http.server
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

POLICY = ("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; object-src 'none'; "
          "base-uri 'none'; form-action 'none'")
HERE = os.path.dirname(os.path.abspath(__file__))
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".wasm": "application/wasm"}


def serve(pkg):
    files = {"/": os.path.join(HERE, "page", "index.html"), "/page.js": os.path.join(HERE, "page", "page.js"),
             "/wallet/pkg/wallet_wasm.js": os.path.join(pkg, "wallet_wasm.js"),
             "/wallet/pkg/wallet_wasm_bg.wasm": os.path.join(pkg, "wallet_wasm_bg.wasm")}
    asked, outcome = [], []

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body, kind="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Security-Policy", POLICY)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            asked.append(self.path)
            path = files.get(self.path)
            if path is None:
                return self.answer(404, b"not found")
            with open(path, "rb") as f:
                self.answer(200, f.read(), TYPES[os.path.splitext(path)[1] or ".html"])

        def do_POST(self):
            asked.append(self.path)
            text = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode(errors="replace")
            if self.path == "/result":
                outcome.append(text)
            self.answer(200, b"")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, asked, outcome


def browser_command(which, url, profile):
    if which == "chromium":
        return ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                f"--user-data-dir={profile}", url]
    return ["xvfb-run", "-a", "/usr/bin/python3", os.path.join(HERE, "webkit_open.py"), url]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pkg", required=True)
    ap.add_argument("--browser", choices=["chromium", "webkit"], required=True)
    ap.add_argument("--timeout", type=float, default=90)
    args = ap.parse_args()
    server, asked, outcome = serve(os.path.abspath(args.pkg))
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    profile = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"qvl-wallet-page-{os.getpid()}")
    env = dict(os.environ, WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    proc = subprocess.Popen(browser_command(args.browser, url, profile), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        deadline = time.monotonic() + args.timeout
        while not outcome and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        err = proc.communicate()[1].decode(errors="replace")
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    if not outcome:
        print(f"{args.browser}: the page reported nothing within {args.timeout:.0f} s; asked for {asked}\n{err[-2000:]}")
        return 1
    # The page's own requests, and the icon a browser asks for by itself.
    expected = ["/", "/page.js", "/wallet/pkg/wallet_wasm.js", "/wallet/pkg/wallet_wasm_bg.wasm", "/result",
                "/favicon.ico"]
    extra = [p for p in asked if p not in expected]
    print(f"{args.browser}: {outcome[0]}; asked for {asked}")
    if not outcome[0].startswith("PASS") or extra:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
