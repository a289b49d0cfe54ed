#!/usr/bin/env python3
"""How long an orderly end takes through the relay while the relay's write into the side that ended waits.

Usage: relay_ends.py --probe PATH [--emulator CMD] [--at-once N] [--cache DIR]
                     [--only deaf-far-end|stuck-download|never-reads]

Runs `qv-probe relay` (natively, or the Windows build under Wine with --emulator) against the phone
simulator (testing/phonesim, its SOCKS5 service) and far ends on 127.0.0.1, with N transfers at once (4)
in each of three cases; the clients and far ends are Linux sockets of this program. See README.md.
"""
import argparse
import json
import os
import shlex
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PHONESIM = os.path.join(HERE, "..", "..", "testing", "phonesim", "phonesim.py")
SCENARIO = {"phones": [{"serial": "S1", "device_id": 1, "pair_record": False, "services": ["socks"]}]}
PIECE = 64 * 1024


def start_phonesim(cache):
    fd, path = tempfile.mkstemp(prefix="relay-ends-", suffix=".json")
    with os.fdopen(fd, "w") as f:
        json.dump(SCENARIO, f)
    cmd = [sys.executable, PHONESIM, "--scenario", path]
    if cache:
        os.makedirs(cache, exist_ok=True)
        cmd += ["--workdir", cache]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    return proc, path, json.loads(proc.stdout.readline())["usbmuxd"]


def start_relay(args, usbmuxd):
    emulator = shlex.split(args.emulator) if args.emulator else []
    cmd = emulator + [args.probe, "relay", "--usbmuxd", "127.0.0.1:%d" % usbmuxd, "S1"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    return proc, json.loads(proc.stdout.readline())["port"]


def open_transfer(relay_port, client_rcvbuf=None):
    """A far end listening on 127.0.0.1, a client connected to it through the relay: both sockets."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    c = socket.socket()
    if client_rcvbuf:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, client_rcvbuf)
    c.settimeout(30)
    c.connect(("127.0.0.1", relay_port))
    c.sendall(b"\x05\x01\x00")
    assert recv_exact(c, 2) == b"\x05\x00"
    c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", listener.getsockname()[1]))
    assert recv_exact(c, 10)[:2] == b"\x05\x00"
    listener.settimeout(30)
    far, _ = listener.accept()
    listener.close()
    c.settimeout(None)
    return c, far


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        more = s.recv(n - len(got))
        if not more:
            raise ConnectionError("end of stream in the handshake")
        got += more
    return got


def read_to_end(s, limit):
    """Reads until an end or a failure, or `limit` seconds: ("eof"|"reset"|"none", when, bytes)."""
    s.settimeout(0.2)
    deadline = time.monotonic() + limit
    got = 0
    while time.monotonic() < deadline:
        try:
            data = s.recv(PIECE)
        except socket.timeout:
            continue
        except OSError:
            return "reset", time.monotonic(), got
        if not data:
            return "eof", time.monotonic(), got
        got += len(data)
    return "none", None, got


def send_until(s, stop, total=None):
    """Sends until `stop` is set, a failure, or `total` bytes (then ends its side)."""
    s.settimeout(0.2)
    piece = bytes(PIECE)
    sent = 0
    while not stop.is_set() and (total is None or sent < total):
        try:
            sent += s.send(piece if total is None else piece[:total - sent])
        except socket.timeout:
            continue
        except OSError:
            return
    if total is not None and sent >= total:
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def deaf_far_end(c, far, result, limit):
    """The far end reads nothing for 3 s while the client uploads, then sends 64 KiB, ends its side and
    reads no more: when does the client read that end?"""
    stop = threading.Event()
    up = threading.Thread(target=send_until, args=(c, stop))
    up.start()
    time.sleep(3)
    far.sendall(bytes(PIECE))
    far.shutdown(socket.SHUT_WR)
    ended = time.monotonic()
    seen, when, got = read_to_end(c, limit)
    result.update(kind=seen, delay=None if when is None else when - ended, got=got)
    stop.set()
    up.join()


def stuck_download(c, far, result, limit, half_close_at, read_from):
    """The far end sends 64 MiB (and reads the upload); the client leaves it unread, ends its side at
    `half_close_at` and reads from `read_from` on (never, when None): when does the far end read the end?"""
    stop = threading.Event()
    down = threading.Thread(target=send_until, args=(far, stop, 64 << 20))
    down.start()
    started = time.monotonic()
    time.sleep(half_close_at)
    c.shutdown(socket.SHUT_WR)
    ended = time.monotonic()
    reader = None
    if read_from is not None:
        def drain():
            time.sleep(max(0, started + read_from - time.monotonic()))
            read_to_end(c, limit)
        reader = threading.Thread(target=drain)
        reader.start()
    seen, when, got = read_to_end(far, limit)
    result.update(kind=seen, delay=None if when is None else when - ended, got=got)
    stop.set()
    down.join()
    if reader:
        reader.join()


CASES = {
    "deaf-far-end": ("a far end that reads nothing ends; the client reads its end", deaf_far_end, {}),
    "stuck-download": ("a client ends with its download unread, reads from 14 s; the far end reads its end",
                       stuck_download, {"half_close_at": 3, "read_from": 14}),
    "never-reads": ("a client ends and never reads while the far end streams; the far end reads its end",
                    stuck_download, {"half_close_at": 1, "read_from": None}),
}


def run_case(name, relay_port, at_once, limit):
    title, play, options = CASES[name]
    pairs = [open_transfer(relay_port, 64 * 1024 if play is stuck_download else None) for _ in range(at_once)]
    results = [{} for _ in pairs]
    threads = [threading.Thread(target=play, args=(c, far, r, limit), kwargs=options)
               for (c, far), r in zip(pairs, results)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for c, far in pairs:
        c.close()
        far.close()
    print("%s (%s):" % (name, title))
    for r in results:
        if r["kind"] == "eof":
            print("  end after %.0f ms" % (r["delay"] * 1000))
        elif r["kind"] == "reset":
            print("  a reset after %.0f ms in place of the end" % (r["delay"] * 1000))
        else:
            print("  no end in %.0f s" % limit)
    sys.stdout.flush()
    return all(r["kind"] == "eof" for r in results)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--probe", required=True)
    p.add_argument("--emulator")
    p.add_argument("--cache")
    p.add_argument("--at-once", type=int, default=4)
    p.add_argument("--limit", type=float, default=25, help="seconds to wait for each end")
    p.add_argument("--only", choices=sorted(CASES))
    args = p.parse_args()
    sim, scenario, usbmuxd = start_phonesim(args.cache)
    relay = None
    try:
        relay, port = start_relay(args, usbmuxd)
        ok = True
        for name in ([args.only] if args.only else CASES):
            ok = run_case(name, port, args.at_once, args.limit) and ok
    finally:
        if relay:
            relay.kill()
            relay.wait()
        sim.terminate()
        sim.wait()
        os.remove(scenario)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
