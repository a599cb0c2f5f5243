#!/usr/bin/env python3
"""A hostile node program for the app: quorveler-node behind a proxy that lies.

Given to the app as QUORVELER_NODE_BIN (through a two-line shell script
that names the real program in QVL_REAL_NODE). Every subcommand but `run`
is the real program's. `run --config node.json` starts the real node with
its HTTP API moved to a port of the system's choosing and answers on the
configured API port itself, forwarding each request and altering the JSON
answers (QVL_HOSTILE_MODE): HTML with script in every text member named
chain_id, name, note or memo ("html"), or a wrong genesis hash with HTML in
the names, notes and memos ("genesis"). Each request's method and path
is appended to QVL_HOSTILE_LOG. The real node dies with this process
(PR_SET_PDEATHSIG), so the app's SIGKILL of its node kills both.
"""

import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REAL = os.environ["QVL_REAL_NODE"]
LOG = os.environ.get("QVL_HOSTILE_LOG", os.devnull)
HTML = '<img src="x" onerror="window.__pwned = 1"><script>window.__pwned = 2</script>'
WRONG_GENESIS = "ab" * 32
# "html": HTML in chain_id, name, note and memo; "genesis": a wrong genesis
# hash, and HTML in name, note and memo only.
MODE = os.environ.get("QVL_HOSTILE_MODE", "html")
TEXTS = ("chain_id", "name", "note", "memo") if MODE == "html" else ("name", "note", "memo")


def alter(value):
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            if k in TEXTS and isinstance(v, str):
                out[k] = v + HTML
            elif k == "genesis_hash" and isinstance(v, str) and MODE == "genesis":
                out[k] = WRONG_GENESIS
            else:
                out[k] = alter(v)
        return out
    if isinstance(value, list):
        return [alter(v) for v in value]
    return value


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if len(sys.argv) < 2 or sys.argv[1] != "run":
        os.execv(REAL, [REAL, *sys.argv[1:]])
    config = sys.argv[sys.argv.index("--config") + 1]
    with open(config) as f:
        cfg = json.load(f)
    host, port = cfg["rpc"].rsplit(":", 1)
    inner = free_port()
    cfg["rpc"] = f"127.0.0.1:{inner}"
    moved = os.path.join(os.path.dirname(os.path.abspath(config)), "node.hostile.json")
    with open(moved, "w") as f:
        json.dump(cfg, f)
    libc = ctypes.CDLL(None)
    child = subprocess.Popen([REAL, "run", "--config", moved],
                             preexec_fn=lambda: libc.prctl(1, signal.SIGKILL))  # PR_SET_PDEATHSIG
    signal.signal(signal.SIGTERM, lambda *_: (child.terminate(), child.wait(), os._exit(0)))
    target = f"http://127.0.0.1:{inner}"

    class Proxy(BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def forward(self):
            with open(LOG, "a") as f:
                f.write(f"{self.command} {self.path}\n")
            length = int(self.headers.get("content-length") or 0)
            body = self.rfile.read(length) if length else None
            req = urllib.request.Request(target + self.path, data=body, method=self.command)
            for k, v in self.headers.items():
                if k.lower() not in ("host", "content-length", "connection"):
                    req.add_header(k, v)
            try:
                r = urllib.request.urlopen(req, timeout=10)
                status, headers, data = r.status, r.headers, r.read()
            except urllib.error.HTTPError as e:
                status, headers, data = e.code, e.headers, e.read()
            except OSError:
                self.send_error(502)
                return
            try:
                data = json.dumps(alter(json.loads(data))).encode()
            except ValueError:
                pass
            self.send_response(status)
            for k, v in headers.items():
                if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                    self.send_header(k, v)
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_OPTIONS = forward

    server = ThreadingHTTPServer((host, int(port)), Proxy)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    code = child.wait()
    os._exit(code)


if __name__ == "__main__":
    main()
