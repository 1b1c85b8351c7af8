#!/usr/bin/env python3
"""What strangers on the shop's network cost the program, and whether the
owner and new clients still get in: builds are run in turns on fresh data
folders, each case on a program of its own.

  bench/net_probe.py [options] LABEL=PROGRAM [LABEL=PROGRAM ...]

Cases (--cases, all by default):
  body    one connection: GET / declaring a 1 GB body with Expect:
          100-continue, --body-mb sent of it; resident memory
  heads   one connection: --head-count headers of 8,000 bytes before the
          blank line; another: --tiny-count headers of a few bytes
  form    --form-conns connections each stalled at 9 MB of a 10 MB
          POST /login body; resident memory
  slow    at a cap of 64, 64 clients that pipeline GET /static/app.js and
          take 4 KB every 50 s: of the probes made over --secs, how many
          were refused
  stuck   the same with 70 clients that pipeline and never read
  owner   a stranger keeps wrong guesses for admin in flight from
          127.0.0.1; the right password from 127.0.0.2 every 3 s over
          --secs: how many signed in, and after how long
The cap is the program's file limit's: a build that takes a quarter of it
runs at --nofile 256, one that first keeps 48 files for itself at 304
(LABEL=PROGRAM@NOFILE gives a build its own).
"""
import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

MB = 1 << 20


class Program:
    """The program on a fresh data folder and a port of its own."""

    def __init__(self, exe, nofile):
        self.dir = tempfile.mkdtemp(prefix="net-probe-")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": "", "WAYLAND_DISPLAY": "",
               "ZAZAVIRUVUZ_UPDATE_URL": "http://127.0.0.1:1/manifest.json"}
        # prlimit execs the program: the child's pid is the program's.
        self.proc = subprocess.Popen(
            ["prlimit", "--nofile=%d:%d" % (nofile, nofile), exe, "-nobrowser", "-data", self.dir,
             "-addr", "127.0.0.1:%d" % self.port],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            if get_status(self.port, "/login", timeout=2) == 200:
                return
            time.sleep(0.1)
        self.close()
        raise RuntimeError("the program did not start: " + exe)

    def status(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) // 1024
        return 0

    def resident(self):
        return self.status("VmRSS")

    def peak(self):
        return self.status("VmHWM")

    def log(self):
        try:
            with open(os.path.join(self.dir, "zazaviruvuz.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def connect(port, source=None, rcvbuf=None, timeout=5.0):
    s = socket.socket()
    if rcvbuf:
        # Before connecting, so that the window the server sees stays small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def get_status(port, path, timeout=3.0, source=None):
    """The status of a GET; 0 when none came in time."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                       source_address=(source, 0) if source else None)
        c.request("GET", path, headers={"Connection": "close"})
        r = c.getresponse()
        r.read()
        c.close()
        return r.status
    except (OSError, http.client.HTTPException):
        return 0


def first_status(s, timeout):
    """The status line's code of the next answer on s; 0 when none came."""
    s.settimeout(timeout)
    got = b""
    try:
        while b"\r\n" not in got:
            b = s.recv(4096)
            if not b:
                break
            got += b
    except OSError:
        pass
    parts = got.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def send_stalled(s, data, filler_bytes, chunk=1 << 20):
    """Sends data and then filler_bytes of filler as far as the server
    takes them (a send that makes no progress for 3 s ends it); the bytes
    sent."""
    s.settimeout(3)
    sent = 0
    filler = b"x" * chunk
    try:
        while sent < len(data):
            sent += s.send(data[sent:sent + chunk])
        left = filler_bytes
        while left > 0:
            n = s.send(filler[:min(left, chunk)])
            sent += n
            left -= n
    except OSError:
        pass
    return sent


def settle(p, seconds=2.0):
    """The resident memory once it has stopped growing for a moment."""
    last, stable = p.resident(), time.time()
    deadline = time.time() + 30
    while time.time() < deadline and time.time() - stable < seconds:
        time.sleep(0.2)
        now = p.resident()
        if now > last + 1:
            last, stable = now, time.time()
    return p.resident()


def memory_case(p, heads, body_bytes):
    """Each head on a connection of its own, sent at once, with body_bytes
    after it; what the program holds while they stay open."""
    before = p.resident()
    socks = [connect(p.port) for _ in heads]
    sent = [0] * len(heads)

    def run(i):
        sent[i] = send_stalled(socks[i], heads[i], body_bytes)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(heads))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    held = settle(p)
    statuses = [first_status(s, 2) for s in socks]
    for s in socks:
        s.close()
    codes = ",".join(sorted({str(c) for c in statuses}))
    return {"before": before, "held": held, "peak": p.peak(), "sent_mb": sum(sent) / MB, "answers": codes}


def case_body(exe, nofile, a):
    head = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n"
            b"Expect: 100-continue\r\n\r\n")
    p = Program(exe, nofile)
    try:
        return memory_case(p, [head] * a.body_conns, a.body_mb * MB)
    finally:
        p.close()


def header_lines(count, size):
    filler = b"v" * size
    return b"".join(b"X-%d: %s\r\n" % (i, filler) for i in range(count))


def case_heads(exe, nofile, a):
    get = b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    out = {}
    for name, lines in (("big", header_lines(a.head_count, 8000)), ("tiny", b"a: b\r\n" * a.tiny_count)):
        p = Program(exe, nofile)
        try:
            out[name] = memory_case(p, [get + lines + b"\r\n"], 0)
        finally:
            p.close()
    return out


def case_form(exe, nofile, a):
    head = (b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: 10485760\r\n\r\nlogin=")
    p = Program(exe, nofile)
    try:
        return memory_case(p, [head] * a.form_conns, 9 * MB)
    finally:
        p.close()


def probe_while(p, secs, every=3.0, tick=None):
    """GET /login every few seconds for secs; the probes refused (no 200
    within 3 s) of those made, and when the first one was answered."""
    made = refused = 0
    first_ok = None
    start = time.time()
    while time.time() - start < secs:
        t0 = time.time()
        ok = get_status(p.port, "/login", timeout=3) == 200
        made += 1
        refused += 0 if ok else 1
        if ok and first_ok is None:
            first_ok = t0 - start
        while time.time() - t0 < every:
            if tick:
                tick()
            time.sleep(0.2)
    return {"refused": refused, "probes": made, "first_answered_s": first_ok}


def pipelined(n=100):
    return b"GET /static/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n" * n


def fill_cap(p, clients):
    """Clients with a small receive buffer that each pipeline requests for
    far more than the buffers hold; those the server closed at once drop out."""
    socks = []
    for _ in range(clients):
        try:
            s = connect(p.port, rcvbuf=4096)
            s.setblocking(False)
            try:
                s.send(pipelined())
            except BlockingIOError:
                pass
            socks.append(s)
        except OSError:
            pass
    time.sleep(2)
    return socks


def case_readers(exe, nofile, a, clients, read_every):
    p = Program(exe, nofile)
    try:
        socks = fill_cap(p, clients)
        last = [time.time()]

        def tick():
            if read_every and time.time() - last[0] >= read_every:
                last[0] = time.time()
                for s in socks:
                    try:
                        s.recv(4096)
                    except OSError:
                        pass

        out = probe_while(p, a.secs, tick=tick)
        out["busy_lines"] = p.log().count("соединений заняты")
        for s in socks:
            s.close()
        return out
    finally:
        p.close()


def case_slow(exe, nofile, a):
    return case_readers(exe, nofile, a, 64, 50)


def case_stuck(exe, nofile, a):
    return case_readers(exe, nofile, a, 70, 0)


def sign_in(port, source, password):
    """'in' with a session cookie, 'wait' when told to wait, 'wrong' when
    told the password was wrong, else the status."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
        c.request("POST", "/login", body="login=admin&password=" + password,
                  headers={"Content-Type": "application/x-www-form-urlencoded", "Connection": "close"})
        r = c.getresponse()
        r.read()
        location = r.getheader("Location") or ""
        cookie = r.getheader("Set-Cookie") or ""
        c.close()
    except (OSError, http.client.HTTPException):
        return "no answer"
    if cookie and "Max-Age=0" not in cookie and not location.startswith("/login"):
        return "in"
    if "wait=" in location:
        return "wait"
    if "e=1" in location:
        return "wrong"
    return str(r.status)


def case_owner(exe, nofile, a):
    p = Program(exe, nofile)
    stop = threading.Event()
    try:
        # The seeded administrator's password, once from the owner's address.
        if sign_in(p.port, "127.0.0.2", "admin") != "in":
            raise RuntimeError("the owner could not sign in at first")
        guesses = [0]

        def stranger():
            i = 0
            while not stop.is_set():
                sign_in(p.port, "127.0.0.1", "guess%d" % i)
                guesses[0] += 1
                i += 1

        strangers = [threading.Thread(target=stranger) for _ in range(4)]
        for t in strangers:
            t.start()
        time.sleep(5)  # past the free attempts
        start = time.time()
        tries, signed, first_in, answers = 0, 0, None, {}
        while time.time() - start < a.secs:
            t0 = time.time()
            got = sign_in(p.port, "127.0.0.2", "admin")
            tries += 1
            answers[got] = answers.get(got, 0) + 1
            if got == "in":
                signed += 1
                if first_in is None:
                    first_in = time.time() - start
            time.sleep(max(0.0, 3 - (time.time() - t0)))
        own = sign_in(p.port, "127.0.0.1", "admin")
        stop.set()
        for t in strangers:
            t.join()
        return {"signed_in": signed, "tries": tries, "first_in_s": first_in, "answers": answers,
                "from_strangers_address": own, "guesses": guesses[0]}
    finally:
        stop.set()
        p.close()


CASES = {"body": case_body, "heads": case_heads, "form": case_form, "slow": case_slow, "stuck": case_stuck,
         "owner": case_owner}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("programs", nargs="+", help="LABEL=PROGRAM[@NOFILE]")
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--nofile", type=int, default=304)
    ap.add_argument("--secs", type=float, default=90)
    ap.add_argument("--body-mb", type=int, default=400)
    ap.add_argument("--body-conns", type=int, default=1)
    ap.add_argument("--head-count", type=int, default=20000)
    ap.add_argument("--tiny-count", type=int, default=1000000)
    ap.add_argument("--form-conns", type=int, default=50)
    a = ap.parse_args()
    builds = []
    for given in a.programs:
        label, _, exe = given.partition("=")
        exe, _, nofile = exe.partition("@")
        builds.append((label, exe, int(nofile) if nofile else a.nofile))
    for case in a.cases.split(","):
        for r in range(a.rounds):
            # The builds in turns, the first one first in every other round.
            order = builds if r % 2 == 0 else builds[::-1]
            for label, exe, nofile in order:
                out = CASES[case](exe, nofile, a)
                print("%s round %d %s: %s" % (case, r + 1, label, out), flush=True)


if __name__ == "__main__":
    sys.exit(main())
