#!/usr/bin/env python3
"""The searches' pages through the server on a grown shop, per kind of query.

    bench/search_pages.py PROGRAM SHOP [runs] [--baseline OTHER]
    bench/search_pages.py build/zazaviruvuz /tmp/grown-shops/shop-1M 5 --baseline /tmp/old/zazaviruvuz

Copies the shop's data folder (bench/grown_shop.h), starts the program on the
copy (and OTHER on a copy of its own), prints how long each took until it
answered, signs in the administrator and asks six queries of each kind drawn
from the shop's own goods and counterparties, `runs` times each, each query
of each program in turns:
  - GET /goods?q= (model codes and their prefixes among them);
  - GET /goods?q=&cat= on the largest goods group;
  - GET /persons?q=, and the journal's and the sales report's suggestions
    (/journal/partners, /reports/partners).
Prints each kind's page p50 and p99 and every query's worst time, in ms; with
OTHER also OTHER's and the median of the paired ratios (program / OTHER) with
its p25-p75.
"""
import hashlib
import random
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

LAT = "qwertyuiop[]asdfghjkl;'zxcvbnm,."
CYR = "йцукенгшщзхъфывапролджэячсмитьбю"
CODE = re.compile(r"[A-Z]+[0-9]{3,}[A-Z0-9]*|[A-Z]{1,3}-[0-9]{3,}[A-Za-z0-9]*")


def kinds(names, barcodes, group, group_names, people, rng):
    codes = [w for n in names for w in n.split() if CODE.fullmatch(w)]

    def words(n):
        return [w for w in n.split() if len(w) >= 5 and w.isalpha()] or ["лампа"]

    def word():
        return rng.choice(words(rng.choice(names)))

    def two():
        ws = words(rng.choice(names))
        return " ".join(rng.sample(ws, 2)) if len(ws) >= 2 else "лампа светодиодная"

    def wrong():
        ws = [w for w in words(rng.choice(names)) if re.search("[а-я]", w.lower())] or ["лампа"]
        return "".join(LAT[CYR.index(c)] if c in CYR else c for c in rng.choice(ws).lower())

    def goods(make):
        return lambda: "/goods?q=" + urllib.parse.quote(make())

    group_queries = ["xiaomi", "чёрный", "samsung"] + [rng.choice(words(rng.choice(group_names))) for _ in range(3)]
    person_queries = ["Иванов"] + [rng.choice(p.split()) for p in rng.sample(people, 5)]
    roles = ["supplier", "buyer"]
    return {
        "model code": goods(lambda: rng.choice(codes)),
        "code prefix": goods(lambda: rng.choice(codes)[:5]),
        "exact": goods(word),
        "two words": goods(two),
        "wrong layout": goods(wrong),
        "typo": goods(lambda: (lambda w: w[:2] + w[3:])(word())),
        "digits": goods(lambda: str(rng.randint(100, 99999))),
        "barcode": goods(lambda: rng.choice(barcodes)),
        "no match": goods(lambda: "".join(rng.choice("бвгджзклмн") for _ in range(7))),
        "in group": lambda: "/goods?cat=%d&q=%s" % (group, urllib.parse.quote(group_queries.pop(0))),
        "persons": lambda: "/persons?q=" + urllib.parse.quote(person_queries.pop(0)),
        "journal sugg.": lambda: "/journal/partners?role=%s&q=%s" % (
            rng.choice(roles), urllib.parse.quote(rng.choice(rng.choice(people).split()))),
        "report sugg.": lambda: "/reports/partners?role=%s&q=%s" % (
            rng.choice(roles), urllib.parse.quote(rng.choice(rng.choice(people).split()))),
    }


class Served:
    """One program on a copy of the shop."""

    def __init__(self, program, shop, work):
        self.data = work
        shutil.copytree(shop, self.data)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        t = time.perf_counter()
        self.proc = subprocess.Popen([program, "-nobrowser", "-data", self.data, "-addr", "127.0.0.1:%d" % self.port],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Until it answers a page, whatever it does before.
        while True:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/login" % self.port, timeout=5).read()
                break
            except Exception:
                if self.proc.poll() is not None:
                    raise RuntimeError("%s exited with %d" % (program, self.proc.returncode))
                time.sleep(0.05)
        self.started = time.perf_counter() - t
        log = self.data + "/zazaviruvuz.log"
        for _ in range(2400):
            try:
                if "резервная копия" in open(log, encoding="utf-8").read():
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.25)
        self.ready = time.perf_counter() - t
        self.token = "%048x" % random.getrandbits(192)
        db = sqlite3.connect(self.data + "/point.db", timeout=30)
        # This build keeps only the token's SHA-256; a build before it (the
        # baseline) reads the token itself, so both rows go in.
        digest = hashlib.sha256(self.token.encode()).hexdigest()
        for row in (digest, self.token):
            db.execute("INSERT INTO sessions(token, user_id) SELECT ?, id FROM users WHERE login = 'admin'", (row,))
        db.commit()
        db.close()

    def get(self, path):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path),
                                     headers={"Cookie": "zazaviruvuz=" + self.token})
        t = time.perf_counter()
        urllib.request.urlopen(req).read()
        return (time.perf_counter() - t) * 1000

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * q))]


def main():
    args = sys.argv[1:]
    baseline = None
    if "--baseline" in args:
        i = args.index("--baseline")
        baseline = args[i + 1]
        del args[i:i + 2]
    program, shop = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 5
    work = tempfile.mkdtemp()
    sides = []
    try:
        for k, p in enumerate([program] + ([baseline] if baseline else [])):
            s = Served(p, shop, "%s/data%d" % (work, k))
            print("%s: answered %.1f s after its start, start-up copy done at %.1f s" % (p, s.started, s.ready))
            sides.append(s)
        db = sqlite3.connect("file:%s/point.db?mode=ro" % sides[0].data, uri=True)
        names = [r[0] for r in db.execute("SELECT name FROM goods WHERE id % 997 = 3 AND deleted = 0")]
        barcodes = [r[0] for r in db.execute("SELECT barcode FROM goods WHERE id % 997 = 5 AND barcode <> ''")]
        group, size = db.execute("SELECT category_id, count(*) FROM goods WHERE tenant_id = 1 AND deleted = 0 "
                                 "AND category_id > 0 GROUP BY category_id ORDER BY count(*) DESC LIMIT 1").fetchone()
        group_names = [r[0] for r in db.execute("SELECT name FROM goods WHERE category_id = ? AND id % 97 = 3",
                                                (group,))]
        people = [r[0] for r in db.execute("SELECT short_name FROM persons WHERE id % 97 = 3 AND ptype <> 'self'")]
        db.close()
        print("largest group %d: %d goods" % (group, size))

        rng = random.Random(7)
        head = "kind            page p50  page p99"
        if baseline:
            head += "  other p50  other p99   ratio (p25-p75)"
        print(head + "   worst of each query (ms, %d runs)" % runs)
        for kind, make in kinds(names, barcodes, group, group_names, people, rng).items():
            paths = [make() for _ in range(6)]
            times = [[] for _ in sides]
            ratios = []
            worst = {}
            for r in range(runs):
                for path in paths:
                    t = [0.0] * len(sides)
                    # Each query of each side in turns, the first side changing run by run.
                    for j in range(len(sides)):
                        k = (j + r) % len(sides)
                        t[k] = sides[k].get(path)
                        times[k].append(t[k])
                    worst[path] = max(worst.get(path, 0), t[0])
                    if baseline:
                        ratios.append(t[0] / t[1])
            line = "%-15s %8.1f  %8.1f" % (kind, statistics.median(times[0]), pct(times[0], 0.99))
            if baseline:
                line += "  %9.1f  %9.1f   %.2f (%.2f-%.2f)" % (statistics.median(times[1]), pct(times[1], 0.99),
                                                            statistics.median(ratios), pct(ratios, 0.25),
                                                            pct(ratios, 0.75))
            shown = [urllib.parse.unquote(p.split("q=")[-1]) for p in paths]
            print(line + "   " + " | ".join("%s %.0f" % (q, worst[p]) for q, p in zip(shown, paths)), flush=True)
    finally:
        for s in sides:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
