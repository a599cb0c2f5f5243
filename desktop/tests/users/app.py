"""The desktop app as a user runs it, for the users' scenarios.

`Display` is a virtual X server (Xvfb) of its own; `App` is one run of
desktop_user_driver (quorveler-desktop's main with its window driven from
standard input, user_driver.cpp) on a data directory, with the page's
scripts evaluated in its window and its window drawn to PNG files. Every
process started here is stopped by its pid (localnet's registry), also when
a scenario fails; a node that an app killed with SIGKILL leaves behind is
found through the data directory's node.pid.

Only the Python standard library is used.
"""

import json
import os
import queue
import signal
import subprocess
import threading
import time

import localnet as ln


class Display:
    """Xvfb on a display number it picks itself (-displayfd)."""

    def __init__(self, width=1280, height=900):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", f"{width}x{height}x24"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ln._started[self.proc.pid] = self.proc
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise ln.Failed("Xvfb did not start")
        self.name = ":" + number

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        ln._started.pop(self.proc.pid, None)


def alive(pid):
    """Whether pid is a running quorveler-node (not a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return "(quorveler-node)" in stat and stat.rsplit(")", 1)[1].split()[0] != "Z"


def nodes_on(data_dir):
    """Pids of the quorveler-node processes running on this data directory's node folder."""
    found = []
    folder = os.path.join(data_dir, "node")
    for name in os.listdir("/proc"):
        if not name.isdigit() or not alive(int(name)):
            continue
        try:
            cwd = os.readlink(f"/proc/{name}/cwd")
        except OSError:
            continue
        if os.path.realpath(cwd) == os.path.realpath(folder):
            found.append(int(name))
    return found


def stop_leftover(data_dir):
    """Stops (SIGKILL, by pid) a node that a killed app left on data_dir: the tests' own clean-up."""
    for pid in nodes_on(data_dir):
        os.kill(pid, signal.SIGKILL)


class App:
    """One run of the app on `data_dir` (its profile, node program and machine directory in `env`)."""

    def __init__(self, driver, display, env, log_path, args=()):
        self.data_dir = env["QUORVELER_DATA_DIR"]
        self.log_path = log_path
        self.lines = queue.Queue()
        self.replies = {}
        self.cond = threading.Condition()
        self.next_id = 0
        self.exit_line = None
        self.ready = None
        self.started = time.monotonic()
        full = {**os.environ, **env, "DISPLAY": display.name, "NO_AT_BRIDGE": "1", "NO_COLOR": "1"}
        full.pop("WAYLAND_DISPLAY", None)
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([driver, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, env=full, text=True, bufsize=1)
        ln._started[self.proc.pid] = self.proc
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self.cond:
                if line.startswith("reply "):
                    _, n, ok, text = (line.split(" ", 3) + [""])[:4]
                    self.replies[int(n)] = (ok == "ok", text)
                elif line.startswith("ready "):
                    self.ready = line.split(" ", 1)[1]
                    self.ready_at = time.monotonic()
                elif line.startswith("exit "):
                    self.exit_line = line
                else:
                    self.lines.put(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_ready(self, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: self.ready is not None or self.proc.poll() is not None, timeout):
                raise ln.Failed(f"the app was not ready after {timeout} s")
        if self.ready is None:
            raise ln.Failed(f"the app ended before its window: {self.stderr_tail()}")
        return self.ready

    def call(self, op, timeout=30, check=True, **members):
        with self.cond:
            self.next_id += 1
            n = self.next_id
        try:
            self.proc.stdin.write(json.dumps({"id": n, "op": op, **members}) + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            raise ln.Failed(f"the app has ended ({op}): {self.stderr_tail()}")
        with self.cond:
            if not self.cond.wait_for(lambda: n in self.replies or self.proc.poll() is not None, timeout):
                raise ln.Failed(f"no answer to {op} within {timeout} s")
            if n not in self.replies:
                raise ln.Failed(f"the app ended during {op}: {self.stderr_tail()}")
            ok, text = self.replies.pop(n)
        if not ok and check:
            raise ln.Failed(f"{op} failed: {text}")
        return json.loads(text) if ok else text

    def js(self, body, timeout=30):
        """The awaited value of an async function's body, run in the window."""
        return self.call("eval", js=body, timeout=timeout)

    def until(self, condition, timeout, what):
        """Waits until the page expression `condition` is true."""
        return ln.eventually(lambda: self.js(f"return !!({condition});"), timeout, what, every=0.25)

    def shot(self, path):
        size = self.call("shot", path=path)
        ln.log(f"screenshot {os.path.basename(path)} ({size} bytes)")
        return path

    def state(self):
        return self.call("state")

    def status(self):
        return self.js("return await window.__quorvelerInvoke('desktop_status', {});")

    def quit(self, timeout=40):
        self.call("quit")
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=40):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise ln.Failed(f"the app did not end within {timeout} s")
        self.reader.join(timeout=5)
        ln._started.pop(self.proc.pid, None)
        self.log.close()
        return code

    def kill(self):
        """SIGKILL, as a crash or a power cut ends the app: its node is left running."""
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=5)
        ln._started.pop(self.proc.pid, None)
        self.log.close()

    def stderr_tail(self, n=15):
        try:
            with open(self.log_path, errors="replace") as f:
                return "\n".join(f.read().splitlines()[-n:])
        except OSError:
            return ""
