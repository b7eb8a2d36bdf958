"""The page's browser program (aurivox-webview) under the load the plug-in puts on it.

    webview_transport.py HELPER FIXTURE_HTML

Needs DISPLAY (the caller starts Xvfb). Speaks the helper's socket protocol as the plug-in
does and checks, with a small page that answers every message:
  - bursts the page posts in one task, from before its load on, all arrive, in order;
  - hundreds of messages sent while the page loads and after, and one of 600 kB, all reach
    the page in order and byte for byte (the page answers each with its length and tail);
  - the web process never ends while that goes on;
  - the helper exits within two seconds of its socket closing, and of its parent being
    killed with SIGKILL, taking WebKit's processes with it.
Prints one line per check; exits 1 when any failed.
"""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

failures = 0


def check(ok, what, detail=""):
    global failures
    print(("PASS: " if ok else "FAIL: ") + what + (f" ({detail})" if detail else ""), flush=True)
    if not ok:
        failures += 1
    return ok


class Helper:
    def __init__(self, program):
        self.sock, child_end = socket.socketpair()
        child_end_fd = child_end.fileno()
        self.proc = subprocess.Popen([program, str(child_end_fd), str(os.getpid())], pass_fds=(child_end_fd,))
        child_end.close()
        self.buffer = b""

    def send(self, kind, text):
        data = text.encode("utf-8")
        self.sock.sendall(kind.encode() + struct.pack("=I", len(data)) + data)

    def frames(self, timeout):
        """Yields (type, payload) until timeout seconds pass without the caller stopping."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while len(self.buffer) >= 5:
                (length,) = struct.unpack("=I", self.buffer[1:5])
                if len(self.buffer) < 5 + length:
                    break
                kind, payload = chr(self.buffer[0]), self.buffer[5:5 + length]
                self.buffer = self.buffer[5 + length:]
                yield kind, payload
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                got = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            if not got:
                return
            self.buffer += got


def webkit_children(pid):
    """The WebKit processes started by pid (its direct children)."""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [int(line.split()[0]) for line in out.splitlines() if "WebKit" in line]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is dead for our purpose; its parent reaps it.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def wait_gone(pids, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not any(alive(p) for p in pids):
            return True
        time.sleep(0.05)
    return not any(alive(p) for p in pids)


def traffic(program, page):
    helper = Helper(program)
    frames = helper.frames(60)
    kind, payload = next(frames)
    check(kind == "W" and len(payload) == 8, "the helper reports its window first")

    helper.send("L", "file://" + page)
    big = "x" * 600_000 + "END-OF-BIG-TEXT"
    sent = []

    def send_batch(count, big_at=None):
        for _ in range(count):
            n = len(sent)
            text = big if n == big_at else f"message {n} + %2B é \" \\ </script>"
            sent.append(text)
            body = json.dumps({"eventType": "m", "data": {"n": n, "text": text}})
            helper.send("E", f"receiveMessageFromJuce({body})")

    # While the page loads: messages that come before its receiver exists are lost to it, as
    # in any browser (the plug-in only sends once the page said "init"), but they must not
    # harm the web process.
    send_batch(100)

    bursts, echoes, ended = [], {}, []
    for kind, payload in frames:
        if kind == "M":
            message = json.loads(payload)
            if message["eventType"] == "burst":
                bursts.append(message["data"]["i"])
                if len(bursts) == 1:
                    send_batch(300, big_at=250)   # the page runs: all of these must arrive
            elif message["eventType"] == "echo":
                echoes[message["data"]["n"]] = message["data"]
        elif kind == "T":
            ended.append(payload.decode())
        if len(bursts) >= 16 and 399 in echoes:
            break

    check(bursts == list(range(16)), "every message of the page's bursts arrived, in order", f"got {bursts}")
    received = [n for n in sorted(echoes) if n >= 100]
    check(received == list(range(100, 400)), "every message sent to the running page reached it, in order",
          f"{len(received)} of 300")
    wrong = [n for n in received if echoes[n]["length"] != len(sent[n]) or echoes[n]["tail"] != sent[n][-16:]]
    check(not wrong, "each arrived byte for byte, the 600 kB one included", f"wrong: {wrong[:5]}")
    check(not ended, "the web process stayed up", "; ".join(ended))

    # The plug-in closing its end (or dying) ends the helper and WebKit's processes.
    children = webkit_children(helper.proc.pid)
    check(len(children) >= 1, "WebKit's processes run under the helper", str(children))
    helper.sock.close()
    try:
        helper.proc.wait(timeout=2)
        exited = True
    except subprocess.TimeoutExpired:
        exited = False
        helper.proc.kill()
    check(exited, "the helper exits within 2 s of its socket closing")
    check(wait_gone(children, 3), "WebKit's processes follow it")


def parent_killed(program, page):
    # A stand-in parent that starts the helper (as the plug-in's process does), then is killed.
    script = (
        "import os, socket, subprocess, sys, time\n"
        "mine, theirs = socket.socketpair()\n"
        "fd = theirs.fileno()\n"
        f"p = subprocess.Popen([{program!r}, str(fd), str(os.getpid())], pass_fds=(fd,))\n"
        "mine.recv(13)\n"
        "print(p.pid, flush=True)\n"
        "time.sleep(600)\n")
    parent = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    helper_pid = int(parent.stdout.readline())
    parent.kill()
    parent.wait()
    check(wait_gone([helper_pid], 2), "the helper exits within 2 s of its parent's SIGKILL")


def main():
    program, page = sys.argv[1], os.path.realpath(sys.argv[2])
    traffic(program, page)
    parent_killed(program, page)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
