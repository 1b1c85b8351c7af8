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
  few     --readers clients from --addresses source addresses (127.0.0.2
          on) that pipeline GET /static/app.js and take 2 KB/s each,
          coming back when dropped; a probe from 127.0.0.200 every 3 s
          over --secs: how many were answered within 2 s
  upload  60 slowloris clients from four addresses at a cap of 52 (run it
          @256) and the owner's 40 MB scan to his own draft at 2 MB/s:
          saved, or how far it got
  forms   100 connections each sending 9.9 MB of a 10 MB form to another
          user's /docs/{id}/head; the program's own memory (RssAnon)
  prices  100 readers of a grown shop's price list (--shop, copied) that
          take nothing; the program's own memory at its peak and the answers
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

    def __init__(self, exe, nofile, shop=None):
        self.dir = tempfile.mkdtemp(prefix="net-probe-")
        if shop:
            # A copy: the grown shops are shared and never written.
            shutil.copy(os.path.join(shop, "point.db"), os.path.join(self.dir, "point.db"))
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

    def own(self):
        """The program's own (anonymous) memory: VmRSS counts the database
        file once more for every reader that maps it."""
        return self.status("RssAnon")

    def sql(self, statements):
        import sqlite3
        db = sqlite3.connect(os.path.join(self.dir, "point.db"), timeout=30)
        for st in statements:
            db.execute(st)
        db.commit()
        db.close()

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
    own = p.own()
    statuses = [first_status(s, 2) for s in socks]
    for s in socks:
        s.close()
    codes = ",".join(sorted({str(c) for c in statuses}))
    return {"before": before, "held": held, "own_held": own, "peak": p.peak(), "sent_mb": sum(sent) / MB,
            "answers": codes}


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


class Pipeliners:
    """Clients that pipeline GET /static/app.js and take `pace` bytes a
    second each from source addresses 127.0.0.2 on, connecting again a
    moment after they are dropped, until stopped."""

    def __init__(self, port, clients, addresses, pace=2048):
        self.port, self.addresses, self.pace = port, addresses, pace
        self.socks = [None] * clients
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        tick = 0
        while not self.stop.is_set():
            t0 = time.time()
            for i, s in enumerate(self.socks):
                if s is None:
                    if tick % 5:
                        continue
                    try:
                        s = connect(self.port, source="127.0.0.%d" % (2 + i % self.addresses), rcvbuf=4096)
                        s.setblocking(False)
                        try:
                            s.send(pipelined())
                        except BlockingIOError:
                            pass
                        self.socks[i] = s
                    except OSError:
                        pass
                    continue
                try:
                    if not s.recv(self.pace // 10):
                        raise OSError("closed")
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    self.socks[i] = None
            tick += 1
            time.sleep(max(0.0, 0.1 - (time.time() - t0)))

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            if s is not None:
                s.close()


def case_few(exe, nofile, a):
    p = Program(exe, nofile)
    readers = None
    try:
        readers = Pipeliners(p.port, a.readers, a.addresses)
        time.sleep(5)
        made = answered = 0
        start = time.time()
        while time.time() - start < a.secs:
            t0 = time.time()
            answered += get_status(p.port, "/login", timeout=2, source="127.0.0.200") == 200
            made += 1
            time.sleep(max(0.0, 3 - (time.time() - t0)))
        held = sum(s is not None for s in readers.socks)
        return {"answered": answered, "probes": made, "readers_connected": held,
                "share_lines": p.log().count("держит"), "busy_lines": p.log().count("соединений заняты")}
    finally:
        if readers:
            readers.close()
        p.close()


SESSION = "probe-owner-session"


def owner_with_draft(p):
    """The administrator's session and his purchase draft with a seller."""
    p.sql(["INSERT INTO documents(id, uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, user_id, "
           "settlement) SELECT 900, 'd-probe', 1, 1, 'purchase', 900, '2024-05-01', 'draft', "
           "(SELECT min(id) FROM persons WHERE tenant_id = 1), id, 'cash' FROM users WHERE login = 'admin'",
           "INSERT INTO sessions(token, user_id) SELECT '%s', id FROM users WHERE login = 'admin'" % SESSION])
    return 900


def case_upload(exe, nofile, a):
    p = Program(exe, nofile)
    stop = threading.Event()
    try:
        draft = owner_with_draft(p)
        socks = [None] * 60
        head = b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 60000

        def dribble():
            tick = 0
            while not stop.is_set():
                t0 = time.time()
                for i, s in enumerate(socks):
                    if s is not None:
                        try:
                            try:
                                gone = s.recv(1) == b""
                            except BlockingIOError:
                                gone = False
                            if gone:
                                raise OSError("closed")
                            s.send(head[tick % len(head):tick % len(head) + 1])
                        except OSError:
                            s.close()
                            socks[i] = None
                    if socks[i] is None:
                        # Back at once, as an attacker comes.
                        try:
                            socks[i] = connect(p.port, source="127.0.0.%d" % (2 + i % 4))
                            socks[i].setblocking(False)
                        except OSError:
                            pass
                tick += 1
                time.sleep(max(0.0, 0.1 - (time.time() - t0)))

        t = threading.Thread(target=dribble)
        t.start()
        time.sleep(5)
        size = 40 * MB
        part = (b'--XyZ\r\nContent-Disposition: form-data; name="file"; filename="scan.pdf"\r\n'
                b"Content-Type: application/pdf\r\n\r\n")
        end = b"\r\n--XyZ--\r\n"
        req = (b"POST /docs/%d/attach HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zazaviruvuz=%s\r\n"
               b"Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: %d\r\n\r\n"
               % (draft, SESSION.encode(), len(part) + size + len(end))) + part
        s = connect(p.port, timeout=30)
        sent, outcome = 0, "saved"
        start = time.time()
        piece = b"p" * (64 << 10)
        try:
            s.sendall(req)
            while sent < size:
                n = s.send(piece[:min(len(piece), size - sent)])
                sent += n
                time.sleep(max(0.0, start + sent / (2 * MB) - time.time()))
            s.sendall(end)
            status = first_status(s, 30)
            outcome = "saved" if status == 302 else "answered %d" % status
        except OSError as e:
            outcome = "cut after %.1f MB (%s)" % (sent / MB, type(e).__name__)
        s.close()
        return {"upload": outcome, "seconds": round(time.time() - start, 1)}
    finally:
        stop.set()
        p.close()


def case_forms(exe, nofile, a):
    p = Program(exe, nofile)
    try:
        owner_with_draft(p)
        p.sql(["INSERT INTO roles(id, tenant_id, name, perms) VALUES (90, 1, 'Продавец', 'sale')",
               "INSERT INTO users(id, tenant_id, point_id, login, name, pass_hash, role_id) "
               "VALUES (90, 1, 1, 'seller', 'Продавец', '', 90)",
               "INSERT INTO sessions(token, user_id) VALUES ('probe-seller', 90)"])
        head = (b"POST /docs/900/head HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zazaviruvuz=probe-seller\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\ncomment=")
        before = p.own()
        out = memory_case(p, [head] * 100, 10380902 - 8)
        out["own_before"] = before
        return out
    finally:
        p.close()


def case_prices(exe, nofile, a):
    p = Program(exe, nofile, a.shop)
    try:
        p.sql(["INSERT INTO sessions(token, user_id) SELECT '%s', id FROM users WHERE login = 'admin'" % SESSION])
        get = b"GET /reports/pricelist HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zazaviruvuz=%s\r\n\r\n" % SESSION.encode()
        before, resident = p.own(), p.resident()
        socks = []
        for i in range(100):
            # From four addresses, each within its share of the cap.
            s = connect(p.port, source="127.0.0.%d" % (2 + i % 4), rcvbuf=4096)
            s.send(get)
            socks.append(s)
        statuses = {}
        peak = 0
        for s in socks:
            code = first_status(s, 30)
            statuses[code] = statuses.get(code, 0) + 1
            peak = max(peak, p.own())
        end = time.time() + 5
        while time.time() < end:
            peak = max(peak, p.own())
            time.sleep(0.2)
        held_resident = p.resident()
        for s in socks:
            s.close()
        return {"own_before": before, "own_peak": peak, "resident_before": resident,
                "resident_held": held_resident, "answers": statuses}
    finally:
        p.close()


CASES = {"body": case_body, "heads": case_heads, "form": case_form, "slow": case_slow, "stuck": case_stuck,
         "owner": case_owner, "few": case_few, "upload": case_upload, "forms": case_forms, "prices": case_prices}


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
    ap.add_argument("--readers", type=int, default=64)
    ap.add_argument("--shop", default="/work/grown-shops/shop-100k")
    ap.add_argument("--addresses", type=int, default=4)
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
