#!/usr/bin/env python3
"""The lists of an upgraded shop against the same shop under the release it was made by.

    bench/upgrade_pages.py OLD_PROGRAM NEW_PROGRAM SHOP [runs]
    bench/upgrade_pages.py /work/wt/prev/build/zazaviruvuz build/zazaviruvuz /tmp/prev-shops/shop-1M 15

SHOP is a grown shop's data folder (bench/grown_shop.h) made by the older
release's own grown_shop_bench. It is copied twice: the older program is
started on one copy as it stands, this build on the other, which it upgrades
at its start. When both have started (their start-up copy is logged), the
administrator is signed in on each and every page is asked of both in turns,
the order turning each round. Prints each side's p50 and p99 and the ratio
new / old, pair by pair (median, p25-p75), in ms.
"""
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PAGES = ["/goods", "/stock", "/goods?del=1&f=1"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Served:
    def __init__(self, program, shop, work, name):
        self.data = "%s/%s" % (work, name)
        shutil.copytree(shop, self.data)
        self.port = free_port()
        t = time.perf_counter()
        self.proc = subprocess.Popen([program, "-nobrowser", "-data", self.data, "-addr",
                                      "127.0.0.1:%d" % self.port],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = self.data + "/zazaviruvuz.log"
        for _ in range(4800):
            try:
                if "резервная копия" in open(log, encoding="utf-8").read():
                    break
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                raise SystemExit("%s ended at its start" % program)
            time.sleep(0.25)
        self.started = time.perf_counter() - t
        self.token = "%048x" % random.getrandbits(192)
        db = sqlite3.connect(self.data + "/point.db", timeout=30)
        db.execute("INSERT INTO sessions(token, user_id) SELECT ?, id FROM users WHERE login = 'admin'",
                   (self.token,))
        db.commit()
        db.close()

    def get(self, path):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path),
                                     headers={"Cookie": "zazaviruvuz=" + self.token})
        t = time.perf_counter()
        body = urllib.request.urlopen(req).read()
        return (time.perf_counter() - t) * 1000, len(body)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * q))]


def main():
    old_program, new_program, shop = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 15
    work = tempfile.mkdtemp()
    sides = []
    try:
        sides.append(Served(old_program, shop, work, "old"))
        sides.append(Served(new_program, shop, work, "new"))
        print("started in %.1f s (old) and %.1f s (new, upgrading)" % (sides[0].started, sides[1].started))
        print("%-22s %9s %9s %9s %9s %9s %9s   %s" % ("page", "old bytes", "new bytes", "old p50", "old p99",
                                                     "new p50", "new p99", "new/old (p25-p75)"))
        for page in PAGES:
            times = [[], []]
            size = [0, 0]
            for k in (0, 1):
                sides[k].get(page)  # warm
            for r in range(runs):
                for j in (0, 1):
                    k = (j + r) % 2
                    t, size[k] = sides[k].get(page)
                    times[k].append(t)
            ratios = [n / o for o, n in zip(times[0], times[1])]
            print("%-22s %9d %9d %9.2f %9.2f %9.2f %9.2f   %.2f (%.2f-%.2f)" % (
                page, size[0], size[1], statistics.median(times[0]), quantile(times[0], 0.99),
                statistics.median(times[1]), quantile(times[1], 0.99), statistics.median(ratios),
                quantile(ratios, 0.25), quantile(ratios, 0.75)))
    finally:
        for s in sides:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
