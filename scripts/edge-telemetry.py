#!/usr/bin/env python3
"""Telemetry for a stock nginx edge, in the shapes the GateWarden agent reads.

Serves on 127.0.0.1 only, computed afresh from nginx itself on every GET:
  /gatewarden/nginx/api/v1/status  telemetry document
  /status/                         status tree
  /gatewarden/nginx/metrics        Prometheus text
Connection and request counters come from nginx's stub_status; what
stub_status does not count (responses by class, bytes, upstream peers, cache
results, per-server and per-location zones) is counted from the edge's JSON
access log, read incrementally. The status tree's generation counts the
reloads nginx logged ("reconfiguring", error log at level notice).
Started by scripts/edge.sh.
"""
import argparse
import json
import os
import re
import sys
import threading
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCHEMA = "quorix.gatewarden.nginx.telemetry.v1"
MAX_LINE = 1 << 20  # longer log lines are skipped, never buffered whole
CLASSES = ("1xx", "2xx", "3xx", "4xx", "5xx")
CACHE_KEYS = ("hit", "miss", "bypass", "expired", "stale", "updating", "revalidated", "dynamic")


def classes():
    return {c: 0 for c in CLASSES}


def status_class(status):
    return f"{status // 100}xx" if 100 <= status < 600 else None


class Tail:
    """Reads the lines a file gained since the last call. A file replaced
    (rotated) or shorter than what was read (truncated) is read again from
    its start."""

    def __init__(self, path, on_line, on_reset):
        self.path, self.on_line, self.on_reset = path, on_line, on_reset
        self.offset, self.partial, self.skipping, self.inode = 0, b"", False, None

    def poll(self):
        try:
            f = open(self.path, "rb")
        except OSError:
            return
        with f:
            inode = os.fstat(f.fileno()).st_ino
            f.seek(0, 2)
            size = f.tell()
            if size < self.offset or (self.inode is not None and inode != self.inode):
                self.offset, self.partial, self.skipping = 0, b"", False
                self.on_reset()
            self.inode = inode
            f.seek(self.offset)
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.offset += len(chunk)
                lines = (self.partial + chunk).split(b"\n")
                self.partial = lines.pop()
                for line in lines:
                    if self.skipping:  # the end of an over-long line
                        self.skipping = False
                        continue
                    self.on_line(line)
                if len(self.partial) > MAX_LINE:
                    self.partial, self.skipping = b"", True


class AccessCounts:
    def __init__(self):
        self.reset()

    def reset(self):
        self.responses = classes()
        self.bytes_in = self.bytes_out = 0
        self.servers, self.locations = {}, {}
        self.peers = {}  # (group, peer) -> [requests, fails, 5xx]
        self.cache = {k: 0 for k in CACHE_KEYS}

    @staticmethod
    def _zone(zones, name, cls, rl, bs):
        z = zones.setdefault(name, {"requests": 0, "responses": classes(), "received": 0, "sent": 0})
        z["requests"] += 1
        z["received"] += rl
        z["sent"] += bs
        if cls:
            z["responses"][cls] += 1

    def line(self, raw):
        try:
            e = json.loads(raw)
        except ValueError:
            return
        if not isinstance(e, dict):
            return

        def num(key):
            try:
                return int(float(e.get(key) or 0))
            except (TypeError, ValueError):
                return 0

        status, rl, bs = num("status"), num("request_length"), num("bytes_sent")
        cls = status_class(status)
        if cls:
            self.responses[cls] += 1
        self.bytes_in += rl
        self.bytes_out += bs
        self._zone(self.servers, str(e.get("server_name") or "_"), cls, rl, bs)
        if e.get("location_name"):
            self._zone(self.locations, str(e["location_name"]), cls, rl, bs)
        group = str(e.get("upstream_name") or "")
        addrs = [a.strip() for a in re.split(r"[,:]\s", str(e.get("upstream_addr") or "")) if a.strip()]
        codes = [c.strip() for c in re.split(r"[,:]\s", str(e.get("upstream_status") or ""))]
        for i, addr in enumerate(addrs):
            code = codes[i] if i < len(codes) else ""
            p = self.peers.setdefault((group or addr, addr), [0, 0, 0])
            p[0] += 1
            if code.isdigit() and int(code) >= 500:
                p[2] += 1
                if int(code) in (502, 504):
                    p[1] += 1
        cache = str(e.get("upstream_cache_status") or "").lower()
        if cache in self.cache:
            self.cache[cache] += 1


class Edge:
    def __init__(self, args):
        self.stub, self.cache_zone = args.stub, args.cache_zone
        self.lock = threading.Lock()
        self.access = AccessCounts()
        self.reloads = 0
        self.access_tail = Tail(args.access_log, self.access.line, self.access.reset)
        self.error_tail = Tail(args.error_log, self._error_line, self._error_reset)

    def _error_line(self, line):
        # "signal 1 (SIGHUP) received from N, reconfiguring" comes first,
        # then a line of its own: "...: reconfiguring".
        if line.rstrip().endswith(b": reconfiguring"):
            self.reloads += 1

    def _error_reset(self):
        self.reloads = 0

    def stub_status(self):
        with urllib.request.urlopen(self.stub, timeout=2) as r:
            server = r.headers.get("Server", "")
            text = r.read(65536).decode("ascii", "replace")
        m = re.search(r"Active connections:\s*(\d+)\s+server accepts handled requests\s+(\d+)\s+(\d+)\s+(\d+)\s+"
                      r"Reading:\s*(\d+)\s+Writing:\s*(\d+)\s+Waiting:\s*(\d+)", text)
        if not m:
            raise ValueError("unexpected stub_status text")
        keys = ("active", "accepted", "handled", "requests", "reading", "writing", "waiting")
        s = dict(zip(keys, map(int, m.groups())))
        s["nginx_version"] = server.split("/", 1)[1].split()[0] if server.startswith("nginx/") else ""
        return s

    def state(self):
        s = self.stub_status()
        with self.lock:
            self.access_tail.poll()
            self.error_tail.poll()
            a = self.access
            groups = {}
            for (group, peer), (req, fails, x5) in sorted(a.peers.items()):
                groups.setdefault(group, {"peers": []})["peers"].append({
                    "peer": peer, "requests": req, "responses": {"5xx": x5}, "down": False,
                    "current_fails": 0, "health": {"fails": fails, "busy": 0}})
            return s, {
                "responses": dict(a.responses), "bytes_in": a.bytes_in, "bytes_out": a.bytes_out,
                "servers": json.loads(json.dumps(a.servers)), "locations": json.loads(json.dumps(a.locations)),
                "groups": groups, "cache": dict(a.cache), "generation": 1 + self.reloads}

    def telemetry(self):
        s, a = self.state()
        active = s["reading"] + s["writing"]
        return {
            "schema": SCHEMA,
            "module": {"name": "gatewarden-edge-telemetry", "version": "1.0.0",
                       "nginx_version": s["nginx_version"], "build": "stub_status+access_log"},
            "connections": {
                "source": "stub_status", "fidelity": "stub_status counters; the rest from the access log",
                "active": s["active"], "accepted": s["accepted"], "handled": s["handled"],
                "reading": s["reading"], "writing": s["writing"], "waiting": s["waiting"],
                "active_requests": active, "requests_total": s["requests"],
                "completed_requests_total": max(0, s["requests"] - active),
                "bytes_in": a["bytes_in"], "bytes_out": a["bytes_out"], "responses": a["responses"]},
            "http": {"server_zones": a["servers"], "location_zones": a["locations"], "policy_zones": {}},
            "upstreams": {"groups": a["groups"]},
            "cache": {"zones": {self.cache_zone: {"responses": a["cache"]}},
                      "statuses": {k.upper(): v for k, v in a["cache"].items()}},
            "limits": {"limit_req": {}, "limit_conn": {}},
        }

    def status_tree(self):
        s, a = self.state()
        return {
            "version": "1", "nginx_version": s["nginx_version"], "generation": a["generation"],
            "address": "127.0.0.1",
            "connections": {k: s[k] for k in ("active", "accepted", "handled", "reading", "writing", "waiting")},
            "http": {"requests": {"total": s["requests"], "current": s["reading"] + s["writing"]},
                     "server_zones": a["servers"], "location_zones": a["locations"]},
        }

    def prometheus(self):
        s, a = self.state()
        out = []

        def metric(name, kind, help_text, samples):
            out.append(f"# HELP {name} {help_text}\n# TYPE {name} {kind}\n")
            for labels, value in samples:
                out.append(f"{name}{labels} {value}\n")

        metric("nginx_up", "gauge", "Whether nginx answered its stub_status.", [("", 1)])
        metric("nginx_connections_active", "gauge", "Active client connections.", [("", s["active"])])
        metric("nginx_connections_reading", "gauge", "Connections reading a request.", [("", s["reading"])])
        metric("nginx_connections_writing", "gauge", "Connections writing a response.", [("", s["writing"])])
        metric("nginx_connections_waiting", "gauge", "Idle keep-alive connections.", [("", s["waiting"])])
        metric("nginx_connections_accepted_total", "counter", "Accepted client connections.", [("", s["accepted"])])
        metric("nginx_connections_handled_total", "counter", "Handled client connections.", [("", s["handled"])])
        metric("nginx_http_requests_total", "counter", "Client requests.", [("", s["requests"])])
        metric("nginx_http_responses_total", "counter", "Logged responses by status class.",
               [(f'{{status_class="{c}"}}', n) for c, n in a["responses"].items()])
        return "".join(out)


def make_handler(edge):
    class Handler(BaseHTTPRequestHandler):
        server_version = "gatewarden-edge-telemetry/1.0"

        def log_message(self, fmt, *args):  # quiet: the agent polls often
            pass

        def send(self, code, ctype, body):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            routes = {
                "/gatewarden/nginx/api/v1/status": lambda: ("application/json", json.dumps(edge.telemetry())),
                "/status/": lambda: ("application/json", json.dumps(edge.status_tree())),
                "/status": lambda: ("application/json", json.dumps(edge.status_tree())),
                "/gatewarden/nginx/metrics": lambda: ("text/plain; version=0.0.4", edge.prometheus()),
            }
            if path not in routes:
                self.send(404, "application/json", '{"error":"not found"}\n')
                return
            try:
                ctype, body = routes[path]()
            except Exception as e:  # nginx unreachable: say so, do not guess
                self.send(502, "application/json", json.dumps({"error": f"stub_status: {e}"}) + "\n")
                return
            self.send(200, ctype, body)

    return Handler


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--stub", required=True, help="URL of nginx's stub_status")
    p.add_argument("--access-log", required=True)
    p.add_argument("--error-log", required=True)
    p.add_argument("--cache-zone", default="static")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(Edge(args)))
    server.daemon_threads = True
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
