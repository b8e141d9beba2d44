#!/usr/bin/env python3
"""Writes a realistic nginx JSON access log (the fields of the fixtures'
log_format, escape=json) of about --bytes bytes, and the requests that fall
into the tail window of --window bytes written again in the COMBINED format
(for GoAccess). Prints the number of requests in the window."""
import argparse
import datetime
import json
import random

ap = argparse.ArgumentParser()
ap.add_argument("--bytes", type=int, default=6 * 1048576)
ap.add_argument("--window", type=int, default=4 * 1048576)
ap.add_argument("--json", required=True)
ap.add_argument("--combined", required=True)
ap.add_argument("--seed", type=int, default=9)
a = ap.parse_args()
rnd = random.Random(a.seed)

clients = [f"{rnd.randint(1, 223)}.{rnd.randint(0, 255)}.{rnd.randint(0, 255)}.{rnd.randint(1, 254)}" for _ in range(500)]
agents = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1",
    "curl/8.5.0", "python-requests/2.31.0", "Go-http-client/1.1",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "sqlmap/1.7.2#stable (https://sqlmap.org)",
]
paths = ["/", "/index.html", "/api/items", "/api/items/{n}", "/api/cart", "/api/login", "/static/app.{n}.js",
         "/static/style.css", "/images/p{n}.webp", "/search", "/account/orders", "/healthz"]
queries = ["", "", "", "?page={n}", "?q=shoes&sort=price", "?id={n}", "?q=%3Cscript%3E", "?id=1%27%20OR%201%3D1--"]
statuses = [200] * 80 + [201, 204, 301, 302, 304, 304, 400, 401, 403, 403, 404, 404, 404, 429, 499, 500, 502, 503, 504]
cache = ["", "", "HIT", "MISS", "EXPIRED", "BYPASS", "-"]
methods = ["GET"] * 12 + ["POST", "POST", "PUT", "DELETE", "HEAD"]

t0 = datetime.datetime(2024, 5, 1, 10, 0, 0, tzinfo=datetime.timezone.utc)
json_lines, combined_lines = [], []
size, i = 0, 0
while size < a.bytes:
    i += 1
    t = t0 + datetime.timedelta(milliseconds=37 * i)
    n = rnd.randint(1, 9999)
    uri = rnd.choice(paths).replace("{n}", str(n))
    req_uri = uri + rnd.choice(queries).replace("{n}", str(n))
    status = rnd.choice(statuses)
    method = rnd.choice(methods)
    ip = rnd.choice(clients)
    ua = rnd.choice(agents)
    body = rnd.randint(0, 60000) if status != 304 else 0
    rt = round(rnd.expovariate(20), 3) if rnd.random() > 0.01 else round(rnd.uniform(1, 5), 3)
    ups = "" if status in (301, 302, 304, 429) else ("502" if status == 502 else str(status))
    referer = "" if rnd.random() < 0.6 else "https://shop.example/" + rnd.choice(["", "cart", "search?q=x"])
    o = {
        "time": t.strftime("%Y-%m-%dT%H:%M:%S+00:00"), "msec": round(t.timestamp(), 3),
        "request_id": "%032x" % rnd.getrandbits(128), "server_name": "shop.example", "host": "shop.example",
        "remote_addr": ip, "realip_remote_addr": "10.0.0.2", "method": method, "scheme": "https",
        "protocol": "HTTP/2.0", "uri": uri, "request_uri": req_uri, "status": status,
        "request_length": rnd.randint(80, 1800), "bytes_sent": body + 310, "body_bytes_sent": body,
        "request_time": rt, "upstream_addr": "" if not ups else "10.0.1.%d:8080" % rnd.randint(1, 4),
        "upstream_status": ups, "upstream_response_time": "" if not ups else "%.3f" % max(rt - 0.001, 0),
        "upstream_cache_status": rnd.choice(cache), "user_agent": ua, "referer": referer,
        "x_forwarded_for": "", "location_name": uri.split("/")[1] or "root", "site_name": "shop",
    }
    line = json.dumps(o, separators=(",", ":"), ensure_ascii=False) + "\n"
    json_lines.append(line)
    combined_lines.append('%s - - [%s] "%s %s HTTP/2.0" %d %d "%s" "%s"\n' % (
        ip, t.strftime("%d/%b/%Y:%H:%M:%S +0000"), method, req_uri, status, body, referer or "-", ua))
    size += len(line.encode())

with open(a.json, "w") as f:
    f.writelines(json_lines)
# The window: the lines that start after the cut (the line the cut falls in,
# or starts at, is dropped by the reader).
cut = max(size - a.window, 0)
first, pos = 0, 0
if cut > 0:
    first = len(json_lines)
    for k, line in enumerate(json_lines):
        if pos > cut:
            first = k
            break
        pos += len(line.encode())
with open(a.combined, "w") as f:
    f.writelines(combined_lines[first:])
print(len(json_lines) - first)
