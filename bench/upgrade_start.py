#!/usr/bin/env python3
"""The first answer of a start that has to upgrade a grown shop's database.

    bench/upgrade_start.py BASELINE PROGRAM SHOP [rounds]
    bench/upgrade_start.py /work/main/build/zazaviruvuz build/zazaviruvuz /tmp/grown-shops/shop-1M 2

Copies the shop's data folder (bench/grown_shop.h) once and takes from the
copy what the longest upgrade steps make, as a file of an earlier version
lacks it: the goods search's index is marked as made by other tables (it is
made anew), the trigger and index of the goods' last receipts and sales are
dropped (they are collected again), and the list indexes of goods groups,
counterparties and periods are dropped. Then, `rounds` times and both
programs in turns, starts the program on a fresh copy of that file, asks
GET / every 20 ms until anything answers, and waits for the start line.
Prints, per program, the time to the first answer and its status, the time
until the program serves its own pages, and the ratio of the first answers.
"""
import http.client
import os
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

EARLIER = """
DELETE FROM settings WHERE tenant_id = 0 AND key = 'search_index';
DROP TRIGGER IF EXISTS goods_moves_posted;
DROP INDEX IF EXISTS goods_stale;
DROP INDEX IF EXISTS goods_category_list;
DROP INDEX IF EXISTS persons_list;
DROP INDEX IF EXISTS documents_period;
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def one_start(program, earlier, work):
    data = os.path.join(work, "run")
    shutil.rmtree(data, ignore_errors=True)
    shutil.copytree(earlier, data)
    port = free_port()
    env = dict(os.environ, PATH="/nonexistent", DISPLAY="", WAYLAND_DISPLAY="")
    t0 = time.monotonic()
    proc = subprocess.Popen([program, "-nobrowser", "-data", data, "-addr", "127.0.0.1:%d" % port], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/")
                r = c.getresponse()
                r.read()
                first, status = time.monotonic() - t0, r.status
                break
            except OSError:
                if proc.poll() is not None:
                    sys.exit("%s ended with %d" % (program, proc.returncode))
                time.sleep(0.02)
        log = os.path.join(data, "zazaviruvuz.log")
        while True:
            try:
                with open(log, encoding="utf-8") as f:
                    if "(данные:" in f.read():
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        return first, status, time.monotonic() - t0
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait()


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    baseline, program, shop = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    with tempfile.TemporaryDirectory(prefix="upgrade-start-") as work:
        earlier = os.path.join(work, "earlier")
        shutil.copytree(shop, earlier)
        for leftover in ("zazaviruvuz.log", "point.db-wal", "point.db-shm"):
            if os.path.exists(os.path.join(earlier, leftover)):
                os.remove(os.path.join(earlier, leftover))
        db = sqlite3.connect(os.path.join(earlier, "point.db"))
        db.executescript(EARLIER)
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
        got = {"baseline": [], "program": []}
        for r in range(rounds):
            for side, exe in (("baseline", baseline), ("program", program)):
                first, status, ready = one_start(exe, earlier, work)
                got[side].append((first, status, ready))
                print("round %d %-8s first answer %8.3f s (%d), own pages %6.1f s" % (r + 1, side, first, status, ready),
                      flush=True)
        for side in got:
            firsts = [g[0] for g in got[side]]
            readies = [g[2] for g in got[side]]
            print("%-8s first answer p50 %.3f s (%.3f–%.3f), own pages p50 %.1f s (%.1f–%.1f)" %
                  (side, statistics.median(firsts), min(firsts), max(firsts), statistics.median(readies),
                   min(readies), max(readies)))
        b = [g[0] for g in got["baseline"]]
        p = [g[0] for g in got["program"]]
        print("first answer: baseline / program = %.0f× (%.0f–%.0f×)" %
              (statistics.median(b) / statistics.median(p), min(b) / max(p), max(b) / min(p)))


if __name__ == "__main__":
    main()
