#!/usr/bin/env python3
"""End-to-end check of the local DNS resolver: `qv-probe resolver` against the phone simulator, asked by
dig over UDP and TCP; identical queries in flight are merged into one exchange seen at the simulator.

Usage: resolver_dig_test.py --probe PATH [--emulator COMMAND] --source DIR --workdir DIR
Exit status 0 when every check passes, 1 otherwise; 77 when dig is missing (skipped).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BIG_TXT = "".join("%04d-" % i for i in range(600))  # 3,000 bytes: an answer far beyond 512 bytes
SERIAL = "00008030-001A2B3C4D5E6F70"
SCENARIO = {
    "phones": [{
        "serial": SERIAL,
        "device_id": 1,
        "pair_record": False,
        "dns": {
            "zone": {
                "www.example.test": {"A": ["192.0.2.10"], "AAAA": ["2001:db8::10"]},
                "alias.example.test": {"CNAME": "www.example.test"},
                "big.example.test": {"TXT": [BIG_TXT]},
                "merge.example.test": {"A": ["192.0.2.77"]},
            },
        },
    }],
}

failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + detail), flush=True)
    if not ok:
        failures.append(what)


def read_line(proc, limit):
    deadline = time.time() + limit
    line = b""
    os.set_blocking(proc.stdout.fileno(), False)
    while time.time() < deadline:
        chunk = proc.stdout.read(1)
        if chunk:
            if chunk == b"\n":
                return line.decode()
            line += chunk
        elif proc.poll() is not None:
            break
        else:
            time.sleep(0.01)
    return None


def control(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((json.dumps(command) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def dig(port, *args):
    cmd = ["dig", "@127.0.0.1", "-p", str(port), "+time=5", "+tries=1"] + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout


def a_query(qid, name):
    """A DNS query for the A records of `name`, recursion desired."""
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", 1, 1)


def a_answers(reply, qid):
    """The IPv4 addresses of the A records in a reply to query `qid`; None for another or a broken reply."""
    def skip_name(i):
        while reply[i] != 0:
            if reply[i] & 0xC0 == 0xC0:
                return i + 2
            i += reply[i] + 1
        return i + 1
    try:
        rid, _, qd, an = struct.unpack(">HHHH", reply[:8])
        if rid != qid:
            return None
        i = 12
        for _ in range(qd):
            i = skip_name(i) + 4
        out = []
        for _ in range(an):
            i = skip_name(i)
            rtype, _, _, length = struct.unpack(">HHIH", reply[i:i + 10])
            if rtype == 1 and length == 4:
                out.append(socket.inet_ntoa(reply[i + 10:i + 14]))
            i += 10 + length
        return out
    except (IndexError, struct.error):
        return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--probe", required=True)
    p.add_argument("--emulator", default="")
    p.add_argument("--source", required=True)
    p.add_argument("--workdir", required=True)
    args = p.parse_args()
    if shutil.which("dig") is None:
        print("dig is not installed; skipped")
        return 77

    tmp = tempfile.mkdtemp(prefix="qv-resolver-dig-")
    sim = probe = None
    try:
        scenario = os.path.join(tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump(SCENARIO, f)
        os.makedirs(args.workdir, exist_ok=True)
        sim = subprocess.Popen([sys.executable, os.path.join(args.source, "testing/phonesim/phonesim.py"),
                                "--scenario", scenario, "--workdir", args.workdir], stdout=subprocess.PIPE)
        ports = json.loads(read_line(sim, 60) or "{}")
        if "usbmuxd" not in ports:
            check("phone simulator started", False, "no ports line")
            return 1

        cmd = ([args.emulator] if args.emulator else []) + [
            args.probe, "resolver", "--usbmuxd", "127.0.0.1:%d" % ports["usbmuxd"], "--timeout", "3", "127.0.0.1:0"]
        probe = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = read_line(probe, 60)
        check("qv-probe resolver reports its address", bool(line and line.startswith("listening on 127.0.0.1:")),
              repr(line) + " " + (probe.stderr.read().decode() if probe.poll() is not None else ""))
        if not line:
            return 1
        port = int(line.split()[2].rsplit(":", 1)[1])

        out = dig(port, "www.example.test", "A", "+short")
        check("UDP A", out.split() == ["192.0.2.10"], out)
        out = dig(port, "www.example.test", "AAAA", "+short", "+tcp")
        check("TCP AAAA", out.split() == ["2001:db8::10"], out)
        out = dig(port, "alias.example.test", "A", "+short")
        check("UDP CNAME chain", out.split() == ["www.example.test.", "192.0.2.10"], out)
        out = dig(port, "nothing.example.test", "A")
        check("UDP NXDOMAIN", "status: NXDOMAIN" in out, out)
        out = dig(port, "big.example.test", "TXT", "+tcp")
        txt = "".join("".join(l.split('"')[1::2]) for l in out.splitlines() if "\tTXT\t" in l)
        check("TCP large TXT (%d bytes of text)" % len(BIG_TXT), txt == BIG_TXT and "(TCP)" in out,
              out[:400])
        out = dig(port, "big.example.test", "TXT", "+bufsize=4096", "+short")
        check("UDP large TXT in one datagram", "".join(out.split('"')[1::2]) == BIG_TXT, out[:400])

        # Identical queries in flight: one exchange at the simulator.
        control(ports["control"], {"cmd": "phone", "serial": SERIAL, "set": {"dns": dict(
            SCENARIO["phones"][0]["dns"], delay=1.0)}})
        before = len(control(ports["control"], {"cmd": "state", "serial": SERIAL, "service": "dns"})["state"]["exchanges"])
        # Sent back to back from five sockets, like five clients: started as five processes, the last
        # could come after the first one's answer on a loaded machine.
        clients = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(5)]
        try:
            for i, c in enumerate(clients):
                c.sendto(a_query(0x5100 + i, "merge.example.test"), ("127.0.0.1", port))
            answers = []
            for i, c in enumerate(clients):
                c.settimeout(10)
                try:
                    answers.append(a_answers(c.recv(4096), 0x5100 + i))
                except socket.timeout:
                    answers.append(None)
        finally:
            for c in clients:
                c.close()
        state = control(ports["control"], {"cmd": "state", "serial": SERIAL, "service": "dns"})["state"]
        merged = [e for e in state["exchanges"][before:] if e.get("name") == "merge.example.test"]
        check("five identical queries answered", answers == [["192.0.2.77"]] * 5, repr(answers))
        check("one exchange at the simulator for five identical queries", len(merged) == 1, repr(merged))
        check("request headers", all(e["host"] == "localhost" and e["content_type"] == "application/dns-message"
                                     and e["accept"] == "application/dns-message" for e in state["exchanges"]),
              repr(state["exchanges"][:2]))

        # Stopping with the DNS-over-HTTPS connection still open: the runtime's teardown destroys the
        # tasks that hold it, in whatever order, and must neither hang nor crash. Several rounds, since
        # the order changes from run to run. Not under Wine, which does not pass the signals on.
        if args.emulator:
            return 1 if failures else 0
        control(ports["control"], {"cmd": "phone", "serial": SERIAL, "set": {"dns": SCENARIO["phones"][0]["dns"]}})
        stops = []
        for round_ in range(8):
            sig = signal.SIGINT if round_ % 2 == 0 else signal.SIGTERM
            stopping = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                line = read_line(stopping, 60) or ""
                port = int(line.split()[2].rsplit(":", 1)[1]) if line.startswith("listening on ") else 0
                answered = port != 0 and dig(port, "www.example.test", "A", "+short").split() == ["192.0.2.10"]
                stopping.send_signal(sig)
                try:
                    status = stopping.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    status = "hung"
                stops.append((answered, status))
            finally:
                if stopping.poll() is None:
                    stopping.kill()
                    stopping.wait()
        check("stops on SIGINT and SIGTERM after answering, %d rounds" % len(stops),
              all(answered and status == 0 for answered, status in stops), repr(stops))
    finally:
        for proc in (probe, sim):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
