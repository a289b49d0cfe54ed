#!/usr/bin/env python3
"""One TCP stream down and one up, through two paths in the same run:

  wine:  kernel in a namespace -> TUN -> tun-harness --bridge -> UDP on loopback -> stand-in wintun.dll
         -> the backend's packet threads -> the packet engine -> SOCKS5 stand-in -> HTTP server, all of
         the Windows side being tunnel-e2e.exe under Wine;
  linux: kernel in a namespace -> TUN -> tun-harness --engine (the same engine natively, its own
         packet loop) -> SOCKS5 stand-in -> HTTP server.

The HTTP server runs here on 127.0.0.1; curl runs in each namespace. Needs root, curl, Wine and both
builds (linux: tun-harness; windows: tunnel-e2e and the stand-in wintun.dll).

usage: bench/tunnel/tunnel_bench.py [--mb N] [--runs N]
"""
import argparse
import http.server
import os
import re
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HARNESS = os.path.join(ROOT, "build/linux/testing/tun/tun-harness")
E2E = os.path.join(ROOT, "build/windows/qv-tunnel/tunnel-e2e.exe")
WINE = "/usr/lib/wine/wine64"
CHUNK = b"\x5a" * (1 << 20)

sys.path.insert(0, os.path.join(ROOT, "testing/wintun-standin"))
from tunnel_e2e_test import read_line, stop  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        n = int(self.path.rsplit("/", 1)[1])
        self.send_response(200)
        self.send_header("Content-Length", str(n << 20))
        self.end_headers()
        for _ in range(n):
            self.wfile.write(CHUNK)

    def do_POST(self):
        left = int(self.headers["Content-Length"])
        while left:
            got = self.rfile.read(min(left, 1 << 20))
            if not got:
                break
            left -= len(got)
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def handle(self):
        try:
            super().handle()
        except ConnectionResetError:
            pass  # the engine resets the idle keep-alive connection when its tunnel stops

    def log_message(self, *args):
        pass


def curl(ns, args):
    r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-o", "/dev/null", "--max-time", "300"] + args,
                       capture_output=True, text=True)
    return float(r.stdout) if r.returncode == 0 and r.stdout else 0.0


def measure(ns, port, mb, upload_file):
    down = curl(ns, ["-w", "%{speed_download}", f"http://198.19.0.1:{port}/down/{mb}"])
    up = curl(ns, ["-w", "%{speed_upload}", "--data-binary", f"@{upload_file}", f"http://198.19.0.1:{port}/up"])
    return down * 8 / 1e6, up * 8 / 1e6


def run_path(kind, port, mb, upload_file):
    pid = os.getpid()
    ns, dev = f"qvb{kind[0]}-{pid}", f"qvb{kind[0]}{pid}"
    if kind == "linux":
        cmd = [HARNESS, "--engine", "--socks", "standin", "--netns", ns, "--dev", dev]
    else:
        cmd = [HARNESS, "--bridge", "0", "--netns", ns, "--dev", dev]
    harness = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    wine = None
    try:
        ready = read_line(harness.stdout, 30)
        if not ready.startswith("ready:"):
            raise RuntimeError("tun-harness: " + ready)
        if kind == "wine":
            bridge = re.search(r"bridge udp (127\.0\.0\.1:\d+)", ready).group(1)
            env = dict(os.environ, QV_WINTUN_BRIDGE=bridge, WINEDEBUG="-all",
                       WINEPREFIX=os.environ.get("WINEPREFIX", os.path.join(ROOT, "build/windows/wineprefix")))
            wine = subprocess.Popen([WINE, E2E], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
            if read_line(wine.stdout, 120).strip() != "started":
                raise RuntimeError("tunnel-e2e did not start")
        return measure(ns, port, mb, upload_file)
    finally:
        stop(wine, harness)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    port = httpd.server_address[1]
    with tempfile.NamedTemporaryFile() as f:
        for _ in range(args.mb):
            f.write(CHUNK)
        f.flush()
        print(f"one stream, {args.mb} MiB each way, Mbit/s (curl's average)")
        print(f"{'path':<8}{'down':>10}{'up':>10}")
        for run in range(args.runs):
            for kind in ("linux", "wine"):
                down, up = run_path(kind, port, args.mb, f.name)
                print(f"{kind:<8}{down:>10.0f}{up:>10.0f}", flush=True)
    httpd.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
