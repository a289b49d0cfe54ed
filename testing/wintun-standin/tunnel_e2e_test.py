#!/usr/bin/env python3
"""End to end under Wine: a curl in a Linux network namespace reaches an HTTP server on loopback through
a real TUN device, tun-harness's UDP bridge, the stand-in wintun.dll in bridge mode, the backend's packet
threads, the packet engine and a SOCKS5 endpoint on loopback (tunnel-e2e.exe).

Needs root, /dev/net/tun, curl, Wine and the Linux build's tun-harness; exits 77 (skipped) without them.
"""
import argparse
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

BODY = b"".join(b"line %05d of the page that came through wine\n" % i for i in range(2000))


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def read_line(stream, timeout):
    box = []
    t = threading.Thread(target=lambda: box.append(stream.readline()), daemon=True)
    t.start()
    t.join(timeout)
    return box[0] if box else ""


def stop(wine, harness):
    """Ends the Windows program (closing its input first) and the harness."""
    if wine:
        if wine.stdin and not wine.stdin.closed:
            wine.stdin.close()
        try:
            wine.wait(30)
        except subprocess.TimeoutExpired:
            wine.kill()
            wine.wait()
    harness.send_signal(signal.SIGTERM)
    try:
        harness.wait(10)
    except subprocess.TimeoutExpired:
        harness.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--wine", default="/usr/lib/wine/wine64")
    args = ap.parse_args()
    missing = [what for what, ok in [
        ("root", os.geteuid() == 0), ("/dev/net/tun", os.path.exists("/dev/net/tun")),
        ("curl", shutil.which("curl")), ("wine", os.path.exists(args.wine)),
        ("tun-harness (build the linux preset)", os.path.exists(args.harness))] if not ok]
    if missing:
        print("skipped: no " + ", ".join(missing))
        return 77

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    port = httpd.server_address[1]

    pid = os.getpid()
    ns = f"qvw-{pid}"
    harness = subprocess.Popen([args.harness, "--bridge", "0", "--netns", ns, "--dev", f"qvw{pid}"],
                               stdout=subprocess.PIPE, text=True)
    wine = None
    try:
        ready = read_line(harness.stdout, 30)
        m = re.search(r"bridge udp 127\.0\.0\.1:(\d+)", ready)
        if not m:
            print("tun-harness did not get ready: " + ready)
            return 1
        env = dict(os.environ, QV_WINTUN_BRIDGE=f"127.0.0.1:{m.group(1)}", WINEDEBUG="-all")
        env.setdefault("WINEPREFIX", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.exe))), "wineprefix"))
        wine = subprocess.Popen([args.wine, args.exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        started = read_line(wine.stdout, 90)
        if started.strip() != "started":
            print("tunnel-e2e did not start: " + started)
            return 1
        curl = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "--max-time", "30",
                               f"http://198.19.0.1:{port}/"], capture_output=True)
        if curl.returncode != 0 or curl.stdout != BODY:
            print(f"curl failed: exit {curl.returncode}, {len(curl.stdout)} of {len(BODY)} bytes")
            return 1
        wine.stdin.close()
        stopped = read_line(wine.stdout, 30)
        print(stopped.strip())
        if not stopped.startswith("stopped: ok") or "connects 0" in stopped:
            return 1
        print(f"ok: {len(BODY)} bytes through the tunnel")
        return 0
    finally:
        stop(wine, harness)
        httpd.shutdown()


if __name__ == "__main__":
    sys.exit(main())
