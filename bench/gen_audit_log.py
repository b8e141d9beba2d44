#!/usr/bin/env python3
"""Writes a realistic ModSecurity v3 JSON audit log of about --bytes bytes:
the real records of tests/fixtures/logs/audit.log (attack traffic through
nginx with the OWASP CRS, engine On and DetectionOnly) as templates, each
written again with its own transaction id, time, client port, query and a
public client address taken in turn from --clients distinct ones (so the
newest 200 records have 200 distinct clients). Prints the number of records
that lie wholly inside the tail window of --window bytes (the window's
first, partial line is not counted)."""
import argparse
import datetime
import json
import os
import random

ap = argparse.ArgumentParser()
ap.add_argument("--bytes", type=int, default=10 * 1048576)
ap.add_argument("--window", type=int, default=8 * 1048576)
ap.add_argument("--clients", type=int, default=500)
ap.add_argument("--out", required=True)
ap.add_argument("--seed", type=int, default=9)
a = ap.parse_args()
rnd = random.Random(a.seed)

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "..", "tests", "fixtures", "logs", "audit.log"), encoding="utf-8") as f:
    templates = [json.loads(line) for line in f if line.strip()]

# Public addresses only (no forwarding rule applies), some of them in the
# ranges MaxMind's test databases know.
known = ["81.2.69.{}", "89.160.20.{}", "216.160.83.{}", "2.125.160.{}", "67.43.156.{}"]
clients, seen = [], set()
while len(clients) < a.clients:
    if rnd.random() < 0.3:
        ip = rnd.choice(known).format(rnd.randint(1, 254))
    else:
        ip = f"{rnd.choice([23, 31, 45, 62, 77, 91, 103, 151, 185, 194])}.{rnd.randint(0, 255)}.{rnd.randint(0, 255)}.{rnd.randint(1, 254)}"
    if ip not in seen:
        seen.add(ip)
        clients.append(ip)

t0 = datetime.datetime(2024, 5, 1, 10, 0, 0)
lines, size, i = [], 0, 0
while size < a.bytes:
    rec = json.loads(json.dumps(rnd.choice(templates)))
    tx = rec["transaction"]
    t = t0 + datetime.timedelta(seconds=3 * i)
    tx["time_stamp"] = t.strftime("%a %b %e %H:%M:%S %Y")
    tx["unique_id"] = f"{1714557600 + 3 * i}{rnd.randint(10, 99)}.{rnd.randint(100000, 999999)}"
    tx["client_ip"] = clients[i % len(clients)]
    tx["client_port"] = rnd.randint(1024, 65535)
    req = tx["request"]
    for h in ("X-Forwarded-For", "X-Real-IP", "Forwarded"):
        req["headers"].pop(h, None)
    sep = "&" if "?" in req["uri"] else "?"
    req["uri"] = req["uri"] + f"{sep}session={rnd.randint(1, 10**9)}"
    line = json.dumps(rec, separators=(",", ":"), ensure_ascii=False)
    lines.append(line)
    size += len(line.encode()) + 1
    i += 1

with open(a.out, "w", encoding="utf-8") as f:
    for line in lines:
        f.write(line + "\n")

# Records wholly inside the window: the window starts at size - window and
# its first (partial or not) line is dropped.
start = max(0, size - a.window)
pos, inside = 0, 0
for line in lines:
    n = len(line.encode()) + 1
    if pos > start or (start == 0 and pos == 0):
        inside += 1
    pos += n
print(inside)
