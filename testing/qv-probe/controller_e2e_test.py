#!/usr/bin/env python3
"""The controller end to end on Linux: `qv-probe controller` (the controller with the Linux test backend),
the phone simulator and local servers in one network namespace the test creates, with curl and dig as
the PC's programs. Loopback stays inside the namespace; everything else the namespace sends goes through
the tunnel device, the packet engine, our SOCKS relay and the simulator's SOCKS5 server, whose host map
takes the test's public-looking names (and their stand-in addresses from the phone's DNS) to the local
servers. Nothing outside the namespace is changed, apart from its folder /etc/netns/NAME, removed at
the end (with /etc/netns itself when nothing else is left in it), also when a time limit stops the test
with SIGTERM.

Usage: controller_e2e_test.py --probe PATH [--cache DIR] [unittest arguments]
Exit status 77 (skipped) without root, /dev/net/tun, ip, curl, dig or openssl.
"""
import argparse
import ctypes
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PHONESIM = os.path.join(HERE, "..", "phonesim", "phonesim.py")
ARGS = None
SERIAL = "00008030-001A2B3C4D5E6F70"
CLONE_NEWNET = 0x40000000
NETNS_ETC = "/etc/netns"  # where `ip netns exec` finds a namespace's own resolv.conf
LIBC = ctypes.CDLL(None, use_errno=True)

# The names the test's programs use, and the stand-in addresses the phone's DNS gives them.
WWW = "www.example.test"
TRACE = "trace.example.test"
CAPTIVE = "captive.example.test"
UDP_DNS = "198.51.100.53"  # a DNS server reached by UDP through the tunnel
UDP_DNS_ANSWER = "192.0.2.99"


class Inside:
    """Runs the calling thread in the namespace while the block lasts: sockets made there belong to it."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.saved = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if LIBC.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def __exit__(self, *exc):
        LIBC.setns(self.saved, CLONE_NEWNET)
        os.close(self.saved)


_counter = [0]
LIVE_NAMESPACES = set()  # made and not yet deleted
PENDING_CLEANUPS = []  # the running test's clean-ups, in the order they were registered


def stop_on_sigterm(signum, frame):
    """A time limit stopped the run: end every process in the test's namespaces, then clean up as a normal
    end does (newest first), and exit."""
    print("\nstopped by signal %d: cleaning up" % signum, file=sys.stderr, flush=True)
    for ns in list(LIVE_NAMESPACES):
        ns.kill_processes()
    while PENDING_CLEANUPS:
        fn, args = PENDING_CLEANUPS.pop()
        try:
            fn(*args)
        except Exception as e:  # the next clean-up still runs
            print("clean-up %r failed: %s" % (fn, e), file=sys.stderr, flush=True)
    for ns in list(LIVE_NAMESPACES):  # one made before its clean-up was registered
        ns.delete()
    os._exit(128 + signum)


class Netns:
    """A named namespace with loopback up and an (empty) resolver configuration in /etc/netns/NAME, so
    programs started with `ip netns exec` see what the backend writes there."""

    def __init__(self):
        _counter[0] += 1
        self.name = "qvc-%d-%d" % (os.getpid(), _counter[0])
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        LIVE_NAMESPACES.add(self)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        self.etc = os.path.join(NETNS_ETC, self.name)
        for _ in range(3):  # another test may remove the parent folder meanwhile
            try:
                os.makedirs(self.etc, exist_ok=True)
                break
            except FileNotFoundError:
                pass
        self.resolv_conf = os.path.join(self.etc, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write("# the test's namespace\n")

    def exec(self, *args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def run(self, *args, timeout=30):
        return subprocess.run(self.exec(*args), capture_output=True, timeout=timeout)

    def inside(self):
        return Inside(self.name)

    def kill_processes(self):
        """Only what this test started runs in its namespace."""
        pids = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass

    def delete(self):
        LIVE_NAMESPACES.discard(self)
        subprocess.run(["ip", "netns", "delete", self.name])
        shutil.rmtree(self.etc, ignore_errors=True)
        try:
            os.rmdir(NETNS_ETC)  # only when empty: no other namespace uses it
        except OSError:
            pass


class Listener:
    """A TCP or UDP server on the namespace's 127.0.0.1, each connection served on a thread."""

    def __init__(self, ns, handler, udp=False):
        with ns.inside():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.udp = udp
        if not udp:
            self.sock.listen(64)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                if self.udp:
                    data, peer = self.sock.recvfrom(65535)
                    self.handler(self.sock, data, peer)
                    continue
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve_one, args=(conn,), daemon=True).start()

    def serve_one(self, conn):
        try:
            with conn:
                self.handler(conn)
        except OSError:
            pass

    def close(self):
        self.sock.close()


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            break
        head += data
    return head


class Servers:
    """The far side: a web server (a page, and an endless download on /stream), the exit check's HTTPS
    trace endpoint (its answer switchable), the captive page and a UDP DNS server."""

    PAGE = b"hello through the phone\n"

    def __init__(self, ns, workdir):
        self.trace_status = b"200 OK"
        self.trace_times = []  # (accepted, answered) of each exit check, on the monotonic clock
        self.streamed = 0
        self.web = Listener(ns, self.web_handler)
        self.captive_heads = []
        self.captive = Listener(ns, self.captive_handler)
        self.ca, self.tls = make_certificates(workdir, TRACE)
        self.trace = Listener(ns, self.trace_handler)
        self.udp_dns = Listener(ns, udp_dns_answer, udp=True)

    def web_handler(self, conn):
        head = read_head(conn)
        if head.startswith(b"GET /stream"):
            # A length far beyond what is sent, so that an early end is a failed transfer for curl.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n")
            chunk = bytes(16384)
            while True:
                conn.sendall(chunk)
                self.streamed += len(chunk)
                time.sleep(0.002)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(self.PAGE) +
                     self.PAGE)

    def captive_handler(self, conn):
        self.captive_heads.append(read_head(conn))
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<HTML><BODY>Success</BODY></HTML>")

    def trace_handler(self, conn):
        accepted = time.monotonic()
        with self.tls.wrap_socket(conn, server_side=True) as t:
            read_head(t)
            body = b"fl=1\nloc=XX\n"
            t.sendall(b"HTTP/1.1 " + self.trace_status + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.trace_times.append((accepted, time.monotonic()))

    def hosts(self):
        """The phone's host map for these servers."""
        return {
            WWW: "127.0.0.1",
            TRACE: {"address": "127.0.0.1", "ports": {"443": self.trace.port}},
            CAPTIVE: {"address": "127.0.0.1", "ports": {"80": self.captive.port}},
            "dns.example.test": {"address": "127.0.0.1", "ports": {"53": self.udp_dns.port}, "answer": UDP_DNS},
        }

    def close(self):
        for listener in (self.web, self.captive, self.trace, self.udp_dns):
            listener.close()


def make_certificates(workdir, name):
    """A test root and a server certificate for `name` signed by it: (root PEM path, server context)."""
    ca_key, ca = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.pem")
    key, csr, cert = (os.path.join(workdir, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(workdir, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % name)
    quiet = {"check": True, "capture_output": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Quorvanta test root",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
                   **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=" + name], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ca, ctx


def udp_dns_answer(sock, query, peer):
    """One A record, UDP_DNS_ANSWER, for whatever was asked."""
    if len(query) < 12:
        return
    end = query.index(b"\x00", 12) + 5
    answer = query[:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00" + query[12:end]
    answer += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(UDP_DNS_ANSWER)
    sock.sendto(answer, peer)


class Sim:
    """The phone simulator, running in the namespace."""

    def __init__(self, ns, scenario, workdir):
        path = os.path.join(workdir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        cmd = ns.exec(sys.executable, PHONESIM, "--scenario", path)
        if ARGS.cache:
            os.makedirs(ARGS.cache, exist_ok=True)
            cmd += ["--workdir", ARGS.cache]
        self.ns = ns
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        ports = json.loads(self.proc.stdout.readline())
        self.usbmuxd = ports["usbmuxd"]
        self.control_port = ports["control"]

    def control(self, **command):
        with self.ns.inside():
            s = socket.socket()
        with s:
            s.settimeout(10)
            s.connect(("127.0.0.1", self.control_port))
            s.sendall((json.dumps(command) + "\n").encode())
            answer = json.loads(s.makefile().readline())
        if not answer.get("ok"):
            raise AssertionError("control command failed: %r" % answer)
        return answer

    def state(self, service):
        return self.control(cmd="state", serial=SERIAL, service=service)["state"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class Controller:
    """`qv-probe controller` in the namespace: request lines in, status and reply lines out (each kept with
    the time it was read)."""

    def __init__(self, ns, sim, servers, data, extra=()):
        cmd = ns.exec(ARGS.probe, "controller", "--usbmuxd", "127.0.0.1:%d" % sim.usbmuxd, "--data", data,
                      "--exit-check", TRACE + ":443", "--captive", CAPTIVE + ":80", "--trust-root", servers.ca,
                      *extra)
        self.stderr = open(os.path.join(data, "stderr.log"), "w+")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=dict(os.environ, QUORVANTA_LOG="debug"))
        self.lines = queue.Queue()
        self.statuses = []  # (time, status object), every one read so far
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.proc.stdout:
            self.lines.put((time.monotonic(), json.loads(raw)))
        self.lines.put((time.monotonic(), None))

    def send(self, **request):
        """Sends one request line and returns its reply (status lines read meanwhile are kept)."""
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()
        while True:
            line = self.next_line(20)
            if line["type"] != "status" or request["cmd"] == "status":
                return line

    def next_line(self, timeout):
        t, line = self.lines.get(timeout=timeout)
        if line is None:
            raise AssertionError("the controller ended: " + self.log())
        if line["type"] == "status":
            self.statuses.append((t, line["snapshot"]))
        return line

    def wait_state(self, predicate, timeout):
        """The first status from now on (or the latest one) for which predicate(state) holds."""
        if self.statuses and predicate(self.statuses[-1][1]["state"]):
            return self.statuses[-1][1]
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no such status; last: %r\n%s" % (self.statuses[-1:], self.log()))
            try:
                line = self.next_line(left)
            except queue.Empty:
                continue
            if line["type"] == "status" and predicate(line["snapshot"]["state"]):
                return line["snapshot"]

    def log(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()[-6000:]

    def shutdown(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b'{"cmd":"shutdown"}\n')
                self.proc.stdin.flush()
                self.proc.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


def state_name(state):
    return state if isinstance(state, str) else state.get("state")


def is_connected(state):
    return state_name(state) == "connected"


class ControllerE2ETest(unittest.TestCase):
    def cleanup(self, fn, *args):
        """addCleanup, also run when SIGTERM stops the test."""
        entry = (fn, args)
        PENDING_CLEANUPS.append(entry)

        def run():
            if entry in PENDING_CLEANUPS:
                PENDING_CLEANUPS.remove(entry)
                fn(*args)

        self.addCleanup(run)

    def start(self, app=None, extra=()):
        """Namespace, servers, simulator and controller; returns the controller, not yet asked to connect."""
        self.workdir = tempfile.mkdtemp(prefix="qv-e2e-")
        self.cleanup(shutil.rmtree, self.workdir, True)
        self.ns = Netns()
        self.cleanup(self.ns.delete)
        self.servers = Servers(self.ns, self.workdir)
        self.cleanup(self.servers.close)
        phone = {"serial": SERIAL, "device_id": 1, "hosts": self.servers.hosts()}
        if app is not None:
            phone["app"] = app
        self.sim = Sim(self.ns, {"phones": [phone]}, self.workdir)
        self.cleanup(self.sim.stop)
        data = os.path.join(self.workdir, "data")
        os.makedirs(data)
        self.ctl = Controller(self.ns, self.sim, self.servers, data, extra)
        self.cleanup(self.ctl.shutdown)
        return self.ctl

    def connect(self, dns="phone"):
        ctl = self.ctl
        self.assertEqual(ctl.send(cmd="connect"), {"type": "ok"})
        status = ctl.wait_state(lambda s: is_connected(s) or state_name(s) == "retrying", 30)
        self.assertEqual(state_name(status["state"]), "connected", ctl.log())
        self.assertEqual(status["state"]["dns"], dns)
        return status

    def curl(self, url, timeout=10):
        return self.ns.run("curl", "-s", "--max-time", str(timeout), url, timeout=timeout + 10)

    def device_present(self):
        return self.ns.run("ip", "link", "show", "quorvanta0").returncode == 0

    def routes(self):
        return self.ns.run("ip", "-4", "route", "show").stdout.decode()

    def resolv_conf(self):
        with open(self.ns.resolv_conf) as f:
            return f.read()

    def test_connect_carries_curl_and_dig(self):
        self.start()
        self.connect("phone")
        self.assertTrue(self.device_present())
        self.assertIn("0.0.0.0/1 dev quorvanta0", self.routes())
        self.assertIn("nameserver 198.18.0.1", self.resolv_conf())
        # By name: the namespace's resolver configuration, our resolver, DNS over HTTPS through the phone
        # (the stand-in address), then the device, the engine, the relay and the phone's SOCKS5 server.
        r = self.curl("http://%s:%d/" % (WWW, self.servers.web.port))
        self.assertEqual((r.returncode, r.stdout), (0, Servers.PAGE), r)
        # dig asks our resolver; the phone answers with the name's stand-in address.
        r = self.ns.run("dig", "+short", "+time=3", "+tries=2", WWW)
        self.assertEqual(r.stdout.decode().split(), ["198.51.100.4"], r)
        # UDP through the device: a DNS server behind the phone, by its address.
        r = self.ns.run("dig", "+short", "+time=3", "+tries=2", "@" + UDP_DNS, "anything.test")
        self.assertEqual(r.stdout.decode().split(), [UDP_DNS_ANSWER], r)
        # The controller's captive probe resolved its host through the same resolver configuration (the
        # controller runs in the namespace too) and came through the tunnel.
        deadline = time.monotonic() + 10
        while not self.servers.captive_heads and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(self.servers.captive_heads)
        self.assertTrue(self.servers.captive_heads[0].startswith(
            b"GET /hotspot-detect.html HTTP/1.0\r\nHost: " + CAPTIVE.encode() + b"\r\n"))
        socks = self.sim.state("socks")
        self.assertIn({"atyp": 1, "host": "198.51.100.4", "port": self.servers.web.port}, socks["connects"])
        self.assertGreaterEqual(socks["datagrams_up"], 1)
        self.assertGreaterEqual(len(self.sim.state("dns")["exchanges"]), 1)
        # Disconnect takes everything down again.
        self.assertEqual(self.ctl.send(cmd="disconnect"), {"type": "ok"})
        self.ctl.wait_state(lambda s: state_name(s) == "idle", 20)
        self.assertFalse(self.device_present())
        self.assertEqual(self.routes(), "")
        self.assertEqual(self.resolv_conf(), "# the test's namespace\n")

    def test_detach_mid_transfer_then_reattach(self):
        self.start()
        self.connect("phone")
        download = subprocess.Popen(self.ns.exec("curl", "-s", "-o", "/dev/null", "--max-time", "60",
                                                 "http://%s:%d/stream" % (WWW, self.servers.web.port)))
        self.cleanup(download.kill)
        deadline = time.monotonic() + 10
        while self.servers.streamed < 1 << 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(self.servers.streamed, 1 << 20, "the download did not get going")
        self.sim.control(cmd="detach", serial=SERIAL)
        self.ctl.wait_state(lambda s: state_name(s) == "no_phone", 20)
        # The transfer breaks off at once: curl fails (partial file, or a reset), well before its time limit.
        self.assertIn(download.wait(timeout=20), (18, 56))
        self.assertFalse(self.device_present())
        self.assertEqual(self.routes(), "")
        self.assertEqual(self.resolv_conf(), "# the test's namespace\n")
        self.sim.control(cmd="attach", serial=SERIAL)
        # Until the next attempt the status names why the last session ended (phone_gone).
        self.ctl.wait_state(is_connected, 30)
        r = self.curl("http://%s:%d/" % (WWW, self.servers.web.port))
        self.assertEqual((r.returncode, r.stdout), (0, Servers.PAGE), r)

    def test_watch_conflict_is_session_changed(self):
        self.start(app={"watch": {"mode": "reject", "status": "409 Conflict"}})
        self.assertEqual(self.ctl.send(cmd="connect"), {"type": "ok"})
        status = self.ctl.wait_state(lambda s: state_name(s) == "retrying", 30)
        self.assertEqual(status["state"]["reason"], {"code": "session_changed"})
        self.assertFalse(self.device_present())

    def test_app_without_dns_forwarding_gets_public_dns(self):
        self.start(app={"hello": {"capabilities": ["socks5-tcp", "udp-over-usb-v1", "session-watch-v1"]}})
        self.connect("public")
        conf = self.resolv_conf()
        self.assertIn("nameserver 1.1.1.1\n", conf)
        self.assertIn("nameserver 8.8.8.8\n", conf)

    def test_failing_exit_check_releases_the_session(self):
        self.start(extra=("--recheck-every", "2"))
        self.connect("phone")
        self.servers.trace_status = b"503 Service Unavailable"
        status = self.ctl.wait_state(lambda s: state_name(s) == "retrying", 60)
        self.assertEqual(status["state"]["reason"], {"code": "no_exit"})
        self.assertFalse(self.device_present())
        history = os.path.join(self.workdir, "data", "health")
        events = []
        for day in sorted(os.listdir(history)):
            with open(os.path.join(history, day)) as f:
                events += [json.loads(line) for line in f if line.strip()]
        stopped = [e for e in events if e.get("kind") == "tunnelStopped"]
        self.assertTrue(stopped, events)
        self.assertEqual(stopped[-1].get("detail"), "released noExit")

    def test_six_failing_attempts_back_off(self):
        # Each hello takes 0.5 s and fails (a status other than 200: the app counts as too old), so every attempt shows as "connecting" before "retrying".
        self.start(app={"hello_delay": 0.5, "hello_status": "503 Service Unavailable"})
        self.assertEqual(self.ctl.send(cmd="connect"), {"type": "ok"})
        deadline = time.monotonic() + 100
        while time.monotonic() < deadline:
            connects = [t for t, s in self.ctl.statuses if state_name(s["state"]) == "connecting"]
            if len(connects) >= 7:  # the first status after the connect request is connecting too
                break
            try:
                self.ctl.next_line(1)
            except queue.Empty:
                pass
        # The waits: from each failure (the status turns "retrying") to the next attempt ("connecting").
        changes = []
        for (t0, s0), (t1, s1) in zip(self.ctl.statuses, self.ctl.statuses[1:]):
            if state_name(s0["state"]) == "retrying" and state_name(s1["state"]) == "connecting":
                changes.append(t1 - t0)
        self.assertGreaterEqual(len(changes), 5, self.ctl.statuses)
        for wait, expected in zip(changes, [2, 4, 8, 16, 30]):
            self.assertAlmostEqual(wait, expected, delta=0.8)
        retrying = [s for _, s in self.ctl.statuses if state_name(s["state"]) == "retrying"]
        self.assertTrue(all(s["state"]["reason"] == {"code": "phone_too_old"} for s in retrying), retrying)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--probe", required=True)
    p.add_argument("--cache", default="")
    ARGS, rest = p.parse_known_args()
    missing = [tool for tool in ("ip", "curl", "dig", "openssl") if not shutil.which(tool)]
    if os.geteuid() != 0 or not os.access("/dev/net/tun", os.R_OK | os.W_OK) or missing:
        print("skipped: needs root, /dev/net/tun, ip, curl, dig and openssl", file=sys.stderr)
        sys.exit(77)
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
