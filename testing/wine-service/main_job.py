#!/usr/bin/env python3
"""The main job: quorvanta-service.exe (the test link of testing/wine-service) runs under Wine in a network
namespace that plays the PC, and carries the PC's traffic through the simulated phone.

In the namespace: loopback is the PC's loopback; the TUN device "quorvanta0" plays the Wintun adapter
(tun-harness --bridge joins it to the stand-in wintun.dll); the service's IP configuration (addresses,
routes, DNS servers) reaches the TUN device and the namespace's resolv.conf through the agent below; the
phone simulator serves usbmuxd on 127.0.0.1:27015 with one phone whose DNS and SOCKS map the test names
and the product's probe hosts to local servers (a web server on port 80, a trace server on 443 with a
certificate from a test CA that only the test link trusts). Nothing touches the machine's own routes.

    main_job.py --windows-build DIR --harness PATH [--diagnostics FILE] [--e2e]

Without --e2e it shows, with a pipe client, what happens: hello, the status from no phone to connected,
the doctor's checks, a curl by host name through the tunnel, a history day and a diagnostics bundle
written to FILE. With --e2e it also checks 20 MB down and up byte-exact, DNS over UDP by dig, a detach
and re-attach, a subscribe client that sees each change once, and Ctrl+C ending the service. Exits 0 only
when everything asked for came through. Needs root, /dev/net/tun, Wine, curl, dig and openssl.
"""
import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PHONESIM = os.path.join(ROOT, "testing", "phonesim", "phonesim.py")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"

SERIAL = "00008030-001A2B3C4D5E6F70"
DEV = "quorvanta0"
PAGE_HOST = "www.quorvanta.test"
FAR_ADDRESS = "198.19.0.80"  # where the phone's DNS puts the page's host (the web server on 127.0.0.1)
CAPTIVE_ADDRESS = "198.19.0.81"
TRACE_ADDRESS = "198.19.0.82"
TRACE_HOST = "www.cloudflare.com"
CAPTIVE_HOST = "captive.apple.com"
PAGE = b"<html><body><h1>Hello from behind the phone</h1><p>This page came through quorvanta0.</p></body></html>\n"
CAPTIVE_PAGE = b"<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>\n"
BIG = 20 * 1000 * 1000


# The doctor's checks that cannot pass under Wine, and why, so that a healthy run does not read as broken.
# Each applies only to the failure Wine causes (the args it gives), not to any failure of that check.
WINE_DOCTOR_FAILURES = {
    "apple_service": (lambda args: "kind" not in args,
                      "expected under Wine: Apple's device service is not installed here; the phone simulator "
                      "plays its usbmuxd"),
    "wintun": (lambda args: True,
               "expected under Wine: the wintun.dll beside the test link is the unsigned stand-in"),
    "dns": (lambda args: args.get("pid") == "0",
            "expected under Wine: its socket tables give every socket the owner PID 0, so the service's own "
            "resolver on port 53 looks like another program's"),
}


def doctor_line(check):
    """One doctor check as the main job prints it: ok or FAIL, the id and its arguments, and for a failure
    that Wine causes the reason it is expected here."""
    args = check.get("args", {})
    line = " ".join([("ok  " if check.get("ok") else "FAIL"), str(check.get("id"))] +
                    [f"{k}={v}" for k, v in args.items()])
    expected = WINE_DOCTOR_FAILURES.get(check.get("id"))
    if not check.get("ok") and expected and expected[0](args):
        line += f"  ({expected[1]})"
    return line


def say(text):
    print(f"==> {text}", flush=True)


def detail(text):
    print(f"    {text}", flush=True)


class Failed(Exception):
    pass


class Interrupted(Exception):
    """A Ctrl+C or TERM: the run stops what it started and ends as that signal says."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def say_stopped(signum):
    say("interrupted" if signum == signal.SIGINT else f"stopped by {signal.Signals(signum).name}")


def stop_on_signal(signum, _frame):
    # The first one stops the run; the rest (a Ctrl+C reaches every process of the terminal's group, and
    # the run outside passes it on as well) change nothing, so the clean-up is never cut short.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Interrupted(signum)


def big_body(n):
    """n bytes of a pattern no two 32-byte windows of which repeat soon (so a misplaced block shows)."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(i.to_bytes(8, "little")).digest()
        i += 1
    return bytes(out[:n])


# ---------------------------------------------------------------------------------------------------------
# Local servers behind the phone (the phone simulator's SOCKS server reaches them on 127.0.0.1)

class WebHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    big = b""
    hits = {"/cdn-cgi/trace": 0, "/hotspot-detect.html": 0}

    def send(self, body, status=200, kind="text/html"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path in WebHandler.hits:
            WebHandler.hits[self.path] += 1
        if self.path == "/hotspot-detect.html":
            self.send(CAPTIVE_PAGE)
        elif self.path == "/cdn-cgi/trace":
            self.send(b"fl=1\nh=www.cloudflare.com\nip=192.0.2.44\nloc=ZZ\nwarp=off\n", kind="text/plain")
        elif self.path == "/big":
            self.send(WebHandler.big, kind="application/octet-stream")
        elif self.path == "/":
            self.send(PAGE)
        else:
            self.send(b"not here\n", 404, "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        got = 0
        while got < length:
            chunk = self.rfile.read(min(1 << 16, length - got))
            if not chunk:
                break
            digest.update(chunk)
            got += len(chunk)
        self.send(f"{got} {digest.hexdigest()}\n".encode(), kind="text/plain")

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_certificates(work):
    """A test CA and a certificate for the trace host signed by it; returns (ca_pem_text, cert, key)."""
    ca_key, ca_crt = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, crt = (os.path.join(work, n) for n in ("trace.key", "trace.csr", "trace.pem"))
    ext = os.path.join(work, "trace.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{TRACE_HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=Quorvanta main job test CA", "-keyout", ca_key, "-out", ca_crt,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", f"/CN={TRACE_HOST}",
        "-keyout", key, "-out", csr)
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", crt)
    with open(ca_crt) as f:
        return f.read(), crt, key


def start_servers(work):
    WebHandler.big = big_body(BIG)
    web = Server(("127.0.0.1", 80), WebHandler)
    ca_pem, crt, key = make_certificates(work)
    trace = Server(("127.0.0.1", 443), WebHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(crt, key)
    trace.socket = context.wrap_socket(trace.socket, server_side=True)
    for s in (web, trace):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return [web, trace], ca_pem


# ---------------------------------------------------------------------------------------------------------
# The Linux side of the IP configuration stand-in (testing/wintun-standin/ipconfig_standin.h)

class IpConfigAgent:
    def __init__(self, dev, resolv_conf):
        self.dev, self.resolv_conf = dev, resolv_conf
        self.lock = threading.Lock()
        self.addresses, self.routes = set(), set()
        self.dns = {"v4": "", "v6": ""}
        self.history = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        with conn:
            line = conn.makefile("r").readline().strip()
            with self.lock:
                answer = self.apply(line)
                self.history.append((line, answer))
            conn.sendall((answer + "\n").encode())

    @staticmethod
    def ip(*args):
        r = subprocess.run(["ip", *args], capture_output=True, text=True)
        return r.returncode, r.stderr.strip()

    def apply(self, line):
        words = line.split(" ")
        what = words[0] if words else ""
        if what == "interface" and len(words) == 3:
            if words[1] == "v4":
                rc, _ = self.ip("link", "set", "dev", self.dev, "mtu", words[2])
                return "ok" if rc == 0 else "error 31"
            return "ok"
        if what in ("address", "route") and len(words) == 3:
            op, prefix = words[1], words[2]
            family = "-6" if ":" in prefix else "-4"
            if what == "address":
                args = ["addr", "add" if op == "add" else "del", prefix, "dev", self.dev]
                if op == "add" and family == "-6":
                    args.append("nodad")
            else:
                args = ["route", "add" if op == "add" else "del", prefix, "dev", self.dev]
            rc, err = self.ip(family, *args)
            if rc != 0:
                if "exists" in err:
                    return "error 5010"
                if "Cannot assign" in err or "No such" in err or "not found" in err.lower():
                    return "error 1168"
                return "error 31"
            table = self.addresses if what == "address" else self.routes
            (table.add if op == "add" else table.discard)(prefix)
            detail(f"the service's IP configuration: {what} {op} {prefix}")
            return "ok"
        if what == "dns" and len(words) >= 2 and words[1] in ("v4", "v6"):
            text = " ".join(words[2:]).strip()
            if self.dns[words[1]] != text:
                detail(f"the service's DNS servers ({words[1]}): {text or 'none'}")
            self.dns[words[1]] = text
            servers = [s for s in (self.dns["v4"].split(",") + self.dns["v6"].split(",")) if s]
            # Rewritten in place: `ip netns exec` binds this very file over /etc/resolv.conf.
            with open(self.resolv_conf, "w") as f:
                f.write("# the DNS servers the service gave quorvanta0\n")
                f.writelines(f"nameserver {s}\n" for s in servers)
                f.write("options timeout:3 attempts:2\n")
            return "ok"
        return "error 87"

    def state(self):
        with self.lock:
            return set(self.addresses), set(self.routes), dict(self.dns)


# ---------------------------------------------------------------------------------------------------------
# Processes

class Job:
    def __init__(self, args):
        self.args = args
        self.procs = []
        self.work = args.work  # made and removed by the run outside the namespace
        self.prefix = os.path.join(self.work, "wineprefix")
        self.service = None
        self.sim = None
        self.sim_control = None
        exe_dir = os.path.join(args.windows_build, "testing", "wine-service")
        self.exe = os.path.join(exe_dir, "quorvanta-service.exe")
        self.pipe_exe = os.path.join(args.windows_build, "testing", "qv-pipe", "qv-pipe.exe")
        # Wine makes its server's folder (wine-XXXXXX) in TMPDIR and never removes it: kept inside the run's
        # folder, it goes with the rest.
        tmp = os.path.join(self.work, "tmp")
        os.makedirs(tmp, exist_ok=True)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", TMPDIR=tmp,
                        WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d")
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        # Every wait here is bounded, so the run outside the namespace gets to remove the folder in time.
        if self.service and self.service.poll() is None:
            self.service.send_signal(signal.SIGINT)
            try:
                self.service.wait(15)
            except subprocess.TimeoutExpired:
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True, timeout=30)

    # -- the phone simulator --
    def start_phonesim(self):
        scenario = {
            "phones": [{
                "serial": SERIAL, "device_id": 1, "attached": False,
                # The phone's host map: its DNS answers and SOCKS connects take these names to local servers.
                "hosts": {PAGE_HOST: {"answer": FAR_ADDRESS}, CAPTIVE_HOST: {"answer": CAPTIVE_ADDRESS},
                          TRACE_HOST: {"answer": TRACE_ADDRESS}},
            }]
        }
        path = os.path.join(self.work, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.sim = self.spawn([sys.executable, PHONESIM, "--scenario", path, "--usbmuxd-port", "27015",
                               "--workdir", os.path.join(self.work, "phonesim")],
                              stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, "phonesim.log"), "w"),
                              text=True)
        line = self.sim.stdout.readline()
        try:
            ports = json.loads(line)
        except ValueError:
            raise Failed(f"the phone simulator did not start: {line!r}")
        self.sim_control = ports["control"]

    def sim_cmd(self, **command):
        with socket.create_connection(("127.0.0.1", self.sim_control), timeout=10) as s:
            s.sendall((json.dumps(command) + "\n").encode())
            answer = json.loads(s.makefile("r").readline())
        if not answer.get("ok"):
            raise Failed(f"phone simulator: {command}: {answer}")
        return answer

    # -- Wine --
    def wine(self, *argv, timeout=60, check=False):
        r = subprocess.run([WINE, *argv], env=self.env, capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise Failed(f"{' '.join(argv)}: exit {r.returncode}: {r.stderr.strip()}")
        return r

    def pipe(self, *requests, timeout=120):
        """One qv-pipe run: the reply lines, parsed."""
        r = self.wine(self.pipe_exe, *[json.dumps(q, separators=(",", ":")) for q in requests], timeout=timeout)
        if r.returncode != 0:
            raise Failed(f"qv-pipe {requests}: exit {r.returncode}: {r.stderr.strip()}")
        return [json.loads(line) for line in r.stdout.splitlines() if line.strip()]

    def status(self):
        return self.pipe({"cmd": "status"})[0]["snapshot"]


def state_name(snapshot):
    st = snapshot.get("state", {})
    return st.get("state") if isinstance(st, dict) else st


def state_text(snapshot):
    st = snapshot.get("state", {})
    name = state_name(snapshot)
    if name == "retrying":
        reason = st.get("reason", {})
        return f"retrying ({reason.get('code')}{': ' + reason['detail'] if reason.get('detail') else ''})"
    if name == "connected":
        return f"connected (companion app {st.get('phone_version')}, DNS {st.get('dns')})"
    return name


class Subscriber:
    """A qv-pipe --subscribe client; keeps every status line it gets."""

    def __init__(self, job):
        self.lines = []
        self.proc = job.spawn([WINE, job.pipe_exe, "--subscribe"], env=job.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.proc.stdout:
            if line.strip():
                self.lines.append(line.strip())

    def snapshots(self):
        out = []
        for line in list(self.lines):
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("type") == "status":
                out.append(msg["snapshot"])
        return out

    def states(self):
        return [state_name(s) for s in self.snapshots()]


class Follower:
    """Prints each state the subscriber's stream moves through, once, and waits for one of them."""

    def __init__(self, subscriber):
        self.subscriber, self.seen, self.last = subscriber, 0, None

    def until(self, what, wanted, timeout):
        def step():
            snapshots = self.subscriber.snapshots()
            for snap in snapshots[self.seen:]:
                self.seen += 1
                text = state_text(snap)
                if text != self.last:
                    self.last = text
                    say(f"status: {text}")
                if wanted(state_name(snap)):
                    return snap
            return None
        return wait_for(what, step, timeout, every=0.2)


def wait_for(what, predicate, timeout, every=0.5):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = predicate()
        if last:
            return last
        time.sleep(every)
    raise Failed(f"timed out waiting for {what}")


# ---------------------------------------------------------------------------------------------------------
# The run inside the namespace

def curl(*args, timeout=60):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args], capture_output=True, timeout=timeout + 10)


def inside(args):
    # A Ctrl+C or TERM (the terminal's, or the outer run passing one on) ends the run through the same
    # clean-up as a failure.
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    job = Job(args)
    servers = []
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        say("starting the local servers behind the phone (a web page, the captive page, the trace endpoint)")
        servers, ca_pem = start_servers(job.work)
        job.env["QV_TEST_ROOTS_PEM"] = ca_pem

        say(f"creating the TUN device {DEV} that plays the Wintun adapter, and its bridge to Wine")
        harness = job.spawn([args.harness, "--bridge", "0", "--attach", DEV], stdout=subprocess.PIPE, text=True)
        ready = harness.stdout.readline()
        m = re.search(r"bridge udp 127\.0\.0\.1:(\d+)", ready)
        if not m:
            raise Failed(f"tun-harness did not get ready: {ready!r}")
        subprocess.run(["ip", "link", "set", DEV, "up"], check=True)
        agent = IpConfigAgent(DEV, args.resolv_conf)
        job.env["QV_WINTUN_BRIDGE"] = f"127.0.0.1:{m.group(1)}"
        job.env["QV_IPCONFIG_BRIDGE"] = f"127.0.0.1:{agent.port}"

        say("starting the phone simulator: usbmuxd on 127.0.0.1:27015, one phone (not yet plugged in)")
        job.start_phonesim()

        say("preparing a Wine prefix of its own for this run")
        t = time.monotonic()
        # Wine's own services start here, off every pipe this script reads (they outlive the command).
        quiet = dict(env=job.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINE, "wineboot", "-i"], timeout=300, **quiet)
        subprocess.run([WINESERVER, "-w"], timeout=300, **quiet)
        subprocess.run([WINESERVER, "-p"], timeout=60, **quiet)
        subprocess.run([WINE, "cmd", "/c", "exit"], timeout=120, **quiet)
        detail(f"ready in {time.monotonic() - t:.0f} s")

        say("starting quorvanta-service.exe --console under Wine")
        service_log = open(os.path.join(job.work, "service-console.log"), "w")
        job.service = job.spawn([WINE, job.exe, "--console"], env=job.env, stdin=subprocess.DEVNULL,
                                stdout=service_log, stderr=subprocess.STDOUT)
        hello = wait_for("the service's pipe", lambda: try_pipe(job, {"cmd": "hello"}), 90, every=1)
        detail(f"hello: {json.dumps(hello[0])}")
        # The status stream shows every change as it happens (a poll could miss a short "connecting").
        subscriber = Subscriber(job)
        follower = Follower(subscriber)
        snap = follower.until("the status no_phone", lambda name: name == "no_phone", 30)

        say("plugging the phone in (the simulator's usbmuxd reports it attached) and asking to connect")
        job.sim_cmd(cmd="attach", serial=SERIAL)
        detail(f"connect: {json.dumps(job.pipe({'cmd': 'connect'})[0])}")

        failure = None
        try:
            snap = follower.until("the status connected", lambda name: name == "connected", args.connect_timeout)
            addresses, routes, dns = agent.state()
            detail(f"quorvanta0 has {', '.join(sorted(addresses))}; routes {', '.join(sorted(routes))}")
        except Failed as e:
            failure = e  # the doctor, the history and the diagnostics still show what happened

        say("the doctor's checks")
        for check in job.pipe({"cmd": "doctor"})[0].get("checks", []):
            detail(doctor_line(check))

        if not failure:
            say(f"fetching http://{PAGE_HOST}/ with curl, by host name, through the tunnel")
            r = curl(f"http://{PAGE_HOST}/")
            if r.returncode != 0 or r.stdout != PAGE:
                raise Failed(f"curl: exit {r.returncode}: {r.stderr.decode(errors='replace').strip()}")
            for line in r.stdout.decode().splitlines():
                detail(f"| {line}")
            wait_for("the exit check and the captive probe", lambda: all(WebHandler.hits.values()), 30)
            detail(f"the service's exit check reached the trace endpoint {WebHandler.hits['/cdn-cgi/trace']} "
                   f"time(s) through the phone (TLS verified with the test CA), its captive probe the probe page "
                   f"{WebHandler.hits['/hotspot-detect.html']} time(s)")
            if args.e2e:
                e2e_checks(job, agent, subscriber, follower)

        say("the connection history of today")
        day = job.pipe({"cmd": "history"})[0]
        events = day.get("day", {}).get("events", [])
        detail(f"day {day.get('day', {}).get('day')}: {len(events)} events")
        for e in events[-12:]:
            detail(" ".join(str(e[k]) for k in ("t", "kind", "cause", "phase", "detail") if e.get(k)))

        say(f"writing a diagnostics bundle to {args.diagnostics}")
        bundle = job.pipe({"cmd": "diagnostics", "range": "day"})[0]
        if bundle.get("type") != "diagnostics":
            raise Failed(f"diagnostics: {bundle}")
        os.makedirs(os.path.dirname(os.path.abspath(args.diagnostics)), exist_ok=True)
        with open(args.diagnostics, "w") as f:
            f.write(bundle["json"])
        detail(f"{len(bundle['json'])} bytes; top-level keys: {', '.join(json.loads(bundle['json']).keys())}")

        if failure:
            raise failure
        if args.e2e:
            ctrl_c_check(job, agent, subscriber)
        say("done: the page came through the phone")
        return 0
    except Failed as e:
        say(f"FAILED: {e}")
        log = os.path.join(job.work, "service-console.log")
        if os.path.exists(log):
            detail("last lines of the service's console:")
            with open(log, errors="replace") as f:
                for line in f.readlines()[-25:]:
                    detail(f"| {line.rstrip()}")
        return 1
    except Interrupted as e:
        say_stopped(e.signum)
        return 128 + e.signum
    finally:
        # A second Ctrl+C or TERM does not cut the clean-up short (its waits are bounded).
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        say("stopping what this run started")
        job.stop_all()
        for s in servers:
            s.shutdown()


def try_pipe(job, request):
    try:
        return job.pipe(request, timeout=30)
    except (Failed, subprocess.TimeoutExpired):
        if job.service.poll() is not None:
            raise Failed(f"quorvanta-service.exe ended with exit {job.service.returncode}")
        return None


def e2e_checks(job, agent, subscriber, follower):
    say(f"20 MB down and 20 MB up through the tunnel, byte-exact")
    t = time.monotonic()
    r = curl(f"http://{PAGE_HOST}/big", timeout=180)
    if r.returncode != 0 or r.stdout != WebHandler.big:
        raise Failed(f"download: exit {r.returncode}, {len(r.stdout)} of {BIG} bytes, "
                     f"{'equal' if r.stdout == WebHandler.big else 'different'}")
    detail(f"down: {BIG} bytes equal in {time.monotonic() - t:.1f} s")
    upload = os.path.join(job.work, "upload.bin")
    with open(upload, "wb") as f:
        f.write(WebHandler.big[::-1])
    t = time.monotonic()
    r = curl("-X", "POST", "--data-binary", f"@{upload}", "-H", "Content-Type: application/octet-stream",
             f"http://{PAGE_HOST}/upload", timeout=180)
    want = f"{BIG} {hashlib.sha256(WebHandler.big[::-1]).hexdigest()}"
    if r.returncode != 0 or r.stdout.decode().strip() != want:
        raise Failed(f"upload: exit {r.returncode}: {r.stdout.decode(errors='replace').strip()}")
    detail(f"up: {BIG} bytes equal in {time.monotonic() - t:.1f} s")

    say("DNS over UDP with dig, at the adapter's resolver")
    r = subprocess.run(["dig", "+short", "+time=5", "+tries=2", "@198.18.0.1", PAGE_HOST, "A"],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0 or r.stdout.strip() != FAR_ADDRESS:
        raise Failed(f"dig: exit {r.returncode}: {r.stdout.strip()} {r.stderr.strip()}")
    detail(f"{PAGE_HOST} A {r.stdout.strip()}")

    say("unplugging the phone (the simulator's usbmuxd reports it detached)")
    job.sim_cmd(cmd="detach", serial=SERIAL)
    # The session breaks first (the phone's connections close), then usbmuxd reports the phone gone.
    follower.until("the status to leave connected for no_phone", lambda name: name == "no_phone", 60)
    wait_for("the tunnel's routes and addresses to be removed",
             lambda: (lambda a: not a[0] and not a[1])(agent.state()), 30)
    detail("quorvanta0 has no addresses and no routes any more")
    if curl(f"http://{FAR_ADDRESS}/", timeout=5).returncode == 0:
        raise Failed("a page still came through with the phone unplugged")

    say("plugging the phone in again")
    job.sim_cmd(cmd="attach", serial=SERIAL)
    follower.until("the status connected again", lambda name: name == "connected", 90)
    r = curl(f"http://{PAGE_HOST}/")
    if r.returncode != 0 or r.stdout != PAGE:
        raise Failed(f"curl after re-attach: exit {r.returncode}")
    detail("the page comes through again")

    states = subscriber.states()
    runs = []
    for st in states:
        if runs and runs[-1][0] == st:
            runs[-1][1] += 1
        else:
            runs.append([st, 1])
    shown = " -> ".join(f"{st} ({n} lines)" if n > 1 else st for st, n in runs)
    detail(f"the subscriber got {len(states)} status lines, no two alike in a row: {shown}")
    lines = list(subscriber.lines)
    repeats = [a for a, b in zip(lines, lines[1:]) if a == b]
    if repeats:
        raise Failed(f"the subscriber got a status line twice in a row: {repeats[0][:200]}")
    compact = [s for i, s in enumerate(states) if i == 0 or s != states[i - 1]]
    if compact.count("connected") < 2 or "connecting" not in compact:
        raise Failed(f"the subscriber missed changes: {' -> '.join(states)}")


def ctrl_c_check(job, agent, subscriber):
    say("Ctrl+C to the service")
    job.service.send_signal(signal.SIGINT)
    try:
        rc = job.service.wait(60)
    except subprocess.TimeoutExpired:
        raise Failed("the service did not end within 60 s of Ctrl+C")
    detail(f"quorvanta-service.exe ended with exit {rc}")
    addresses, routes, dns = agent.state()
    if addresses or routes or dns["v4"] or dns["v6"]:
        raise Failed(f"the tunnel was left behind: {addresses} {routes} {dns}")
    detail("the tunnel is stopped: no addresses, routes or DNS servers on quorvanta0")
    r = job.wine(job.pipe_exe, '{"cmd":"hello"}', timeout=60)
    if r.returncode == 0:
        raise Failed("the pipe still answers after Ctrl+C")
    detail(f"the pipe is gone ({r.stderr.strip()})")
    if rc != 0:
        raise Failed(f"the service ended with exit {rc}")
    subscriber.proc.wait(30)


# ---------------------------------------------------------------------------------------------------------
# The namespace around it

def outside(args):
    if os.geteuid() != 0:
        print("main job: needs root (network namespaces, a TUN device)", file=sys.stderr)
        return 77 if args.e2e else 1
    missing = [n for n in ("ip", "curl", "dig", "openssl") if not shutil.which(n)]
    if not os.path.exists(WINE):
        missing.append("wine")
    if not os.path.exists("/dev/net/tun"):
        missing.append("/dev/net/tun")
    for path in (args.harness, os.path.join(args.windows_build, "testing", "wine-service", "quorvanta-service.exe")):
        if not os.path.exists(path):
            missing.append(path)
    if missing:
        print(f"main job: missing {', '.join(missing)}", file=sys.stderr)
        return 77 if args.e2e else 1
    ns = f"qvmain-{os.getpid()}"
    etc = f"/etc/netns/{ns}"
    child = None
    cleaning = False
    stopped_by = []  # the first Ctrl+C or TERM

    # A Ctrl+C or TERM goes to the run inside, which says so and stops what it started; before it runs it
    # ends this one, and during the clean-up below it changes nothing, so the namespace and the folder go on
    # every way out.
    def on_signal(signum, _frame):
        first = not stopped_by
        stopped_by.append(signum)
        if child and child.poll() is None:
            child.send_signal(signum)
        elif first and not cleaning:
            raise Interrupted(signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    # The run's folder (its Wine prefix of several hundred MB, its logs) is made and removed here, outside the
    # namespace, so that it goes even when the run inside is killed.
    work = tempfile.mkdtemp(prefix="qv-main-job-")
    rc = 1
    try:
        say(f"creating the network namespace {ns} that plays the PC")
        subprocess.run(["ip", "netns", "add", ns], check=True)
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("# the DNS servers the service gave quorvanta0 (none yet)\n")
        argv = [sys.executable, os.path.abspath(__file__), "--inside", "--resolv-conf", os.path.join(etc, "resolv.conf"),
                "--work", work, *sys.argv[1:]]
        child = subprocess.Popen(["ip", "netns", "exec", ns, *argv])
        rc = child.wait()
    except Interrupted:
        pass
    finally:
        cleaning = True
        # The run inside says it when it took the signal itself; otherwise it is said here.
        if stopped_by and (child is None or child.returncode != 128 + stopped_by[0]):
            say_stopped(stopped_by[0])
        if child and child.poll() is None:
            child.kill()
            child.wait()
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
        for pid in pids:  # only what this run started lives in its namespace
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(etc, ignore_errors=True)
        say(f"removed the network namespace {ns}")
        if args.keep:
            say(f"kept the run's folder {work} (its Wine prefix and logs)")
        else:
            shutil.rmtree(work, ignore_errors=True)
    if stopped_by:
        # 130 for a Ctrl+C, 143 for a TERM, as scripts/run ends; scripts/test stops at that status rather than
        # going on to its next step.
        return 128 + stopped_by[0]
    return 128 - rc if rc < 0 else rc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows-build", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--diagnostics", default=os.path.join(ROOT, "build", "main-job", "diagnostics.json"))
    ap.add_argument("--e2e", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the run's temporary folder")
    ap.add_argument("--connect-timeout", type=float, default=120)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--resolv-conf", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.windows_build = os.path.abspath(args.windows_build)
    args.harness = os.path.abspath(args.harness)
    args.diagnostics = os.path.abspath(args.diagnostics)
    if not args.inside:
        return outside(args)
    try:
        return inside(args)
    except Interrupted as e:  # one that came before the run's clean-up was set up, or while a failure was reported
        say_stopped(e.signum)
        return 128 + e.signum


if __name__ == "__main__":
    sys.exit(main())
