#!/usr/bin/env python3
"""qv-probe battery-report, exit-check and captive against the phone simulator and local servers. The
exit check trusts only the built-in roots here, so only its failing answers can be shown locally; its
passing path is tested in qv-phone with a test root.

Usage: probes_probe_test.py --probe PATH [--emulator CMD] [--cache DIR] [unittest arguments]
"""
import shlex
import socket
import subprocess
import threading
import unittest

import mux_probe_test
from mux_probe_test import Sim, json_lines


class HttpServer:
    """Answers every connection with one fixed reply once the request head is in, then closes."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    data = conn.recv(4096)
                    if not data:
                        break
                    head += data
                self.requests.append(head)
                conn.sendall(self.reply)

    def close(self):
        self.sock.close()


class ProbesProbeTest(unittest.TestCase):
    def run_probe(self, *args):
        options = mux_probe_test.ARGS
        emulator = shlex.split(options.emulator) if options.emulator else []
        return subprocess.run(emulator + [options.probe] + list(args), capture_output=True, timeout=60)

    def verdict(self, result, probe, ok):
        self.assertEqual(result.returncode, 0 if ok else 1, result)
        lines = json_lines(result.stdout.decode())
        self.assertEqual(len(lines), 1, result)
        self.assertEqual({k: v for k, v in lines[0].items() if k != "ms"}, {"probe": probe, "ok": ok})
        self.assertIsInstance(lines[0]["ms"], int)

    def test_captive(self):
        for reply, ok in [(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<HTML>Success</HTML>", True),
                          (b"HTTP/1.1 302 Found\r\nLocation: http://portal.test/\r\n\r\n", False)]:
            server = HttpServer(reply)
            self.addCleanup(server.close)
            r = self.run_probe("captive", "--host", "127.0.0.1", "--port", str(server.port), "--path", "/p.html",
                               "--timeout-ms", "5000")
            self.verdict(r, "captive", ok)
            self.assertEqual(server.requests, [b"GET /p.html HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                               b"User-Agent: Quorvanta-Windows/1.0.0\r\nConnection: close\r\n\r\n"])
        self.assertEqual(self.run_probe("captive", "--port", "0").returncode, 2)

    def test_exit_check(self):
        # Through a relay of ours to a phone whose SOCKS server refuses the method: no exit.
        sim = Sim({"phones": [{"serial": "S1", "device_id": 1, "pair_record": False, "services": ["socks"],
                               "socks": {"method_reply": "05ff"}}]})
        self.addCleanup(sim.stop)
        usbmuxd = "127.0.0.1:%d" % sim.usbmuxd
        self.verdict(self.run_probe("exit-check", "--host", "trace.test", "--usbmuxd", usbmuxd, "S1"),
                     "exit-check", False)
        # A closed SOCKS port.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        self.verdict(self.run_probe("exit-check", "--socks", str(closed)), "exit-check", False)
        r = self.run_probe("exit-check", "--usbmuxd", usbmuxd, "S9")
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(json_lines(r.stdout.decode()),
                         [{"error": {"kind": "not_found", "text": "no phone with serial S9"}}])

    def test_battery_report(self):
        sim = Sim({"phones": [{"serial": "S1", "device_id": 1, "services": ["lockdown", "battery"],
                               "certs": {"key_type": "ec"}}]})
        self.addCleanup(sim.stop)
        r = self.run_probe("battery-report", "--usbmuxd", "127.0.0.1:%d" % sim.usbmuxd, "S1")
        self.assertEqual(r.returncode, 0, r)
        lines = json_lines(r.stdout.decode())
        self.assertEqual(len(lines), 2, r)
        self.assertIn("battery", lines[0]["details"])
        sent = lines[1]["sent"]
        self.assertEqual(sent["service"], "Quorvanta-battery")
        self.assertEqual(sent["level"], lines[0]["details"]["battery"]["level"])
        reports = sim.control(cmd="state", serial="S1", service="battery")["state"]["reports"]
        self.assertEqual([entry["report"] for entry in reports], [sent])
        self.assertEqual(reports[0]["size"], lines[1]["bytes"])

        sim.control(cmd="port", serial="S1", port=8091, mode="refuse")
        r = self.run_probe("battery-report", "--usbmuxd", "127.0.0.1:%d" % sim.usbmuxd, "S1")
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(json_lines(r.stdout.decode())[-1],
                         {"error": {"kind": "phone_service_not_ready", "text": "phone service not ready"}})


if __name__ == "__main__":
    mux_probe_test.main()  # reads the options, then runs the tests of this module
