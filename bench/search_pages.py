#!/usr/bin/env python3
"""The goods list's search through the server on a grown shop, per kind of query.

    bench/search_pages.py PROGRAM SHOP [runs]
    bench/search_pages.py build/zazaviruvuz /tmp/grown-shops/shop-1M 5

Copies the shop's data folder (bench/grown_shop.h), starts the program on the
copy, waits for its start-up copy, signs in the administrator and asks
GET /goods?q= for six queries of each kind drawn from the shop's own goods
(model codes and their prefixes among them), `runs` times each, in turns.
Prints each kind's page p50 and p99 and every query's worst time, in ms.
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


def kinds(names, barcodes, rng):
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

    return {
        "model code": lambda: rng.choice(codes),
        "code prefix": lambda: rng.choice(codes)[:5],
        "exact": word,
        "two words": two,
        "wrong layout": wrong,
        "typo": lambda: (lambda w: w[:2] + w[3:])(word()),
        "digits": lambda: str(rng.randint(100, 99999)),
        "barcode": lambda: rng.choice(barcodes),
        "no match": lambda: "".join(rng.choice("бвгджзклмн") for _ in range(7)),
    }


def main():
    program, shop = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp()
    data = work + "/data"
    shutil.copytree(shop, data)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([program, "-nobrowser", "-data", data, "-addr", "127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        log = data + "/zazaviruvuz.log"
        for _ in range(2400):
            try:
                if "резервная копия" in open(log, encoding="utf-8").read():
                    break
            except FileNotFoundError:
                pass
            time.sleep(0.25)
        token = "%048x" % random.getrandbits(192)
        db = sqlite3.connect(data + "/point.db", timeout=5)
        # The program keeps only the token's SHA-256.
        digest = hashlib.sha256(token.encode()).hexdigest()
        db.execute("INSERT INTO sessions(token, user_id) SELECT ?, id FROM users WHERE login = 'admin'", (digest,))
        db.commit()
        names = [r[0] for r in db.execute("SELECT name FROM goods WHERE id % 997 = 3 AND deleted = 0")]
        barcodes = [r[0] for r in db.execute("SELECT barcode FROM goods WHERE id % 997 = 5 AND barcode <> ''")]
        db.close()

        def get(q):
            url = "http://127.0.0.1:%d/goods?q=%s" % (port, urllib.parse.quote(q))
            req = urllib.request.Request(url, headers={"Cookie": "zazaviruvuz=" + token})
            t = time.perf_counter()
            urllib.request.urlopen(req).read()
            return (time.perf_counter() - t) * 1000

        rng = random.Random(7)
        print("kind            page p50  page p99   worst of each query (ms, %d runs)" % runs)
        for kind, make in kinds(names, barcodes, rng).items():
            qs = [make() for _ in range(6)]
            times, worst = [], {}
            for _ in range(runs):
                for q in qs:
                    t = get(q)
                    times.append(t)
                    worst[q] = max(worst.get(q, 0), t)
            times.sort()
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
            print("%-15s %8.1f  %8.1f   %s" % (kind, statistics.median(times), p99,
                                             " | ".join("%s %.0f" % (q, worst[q]) for q in qs)))
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
