#!/usr/bin/env python3
"""qv-probe relay against the phone simulator: a SOCKS5 client uses the phone's connection by hand.

Usage: relay_probe_test.py --probe PATH [--emulator CMD] [--cache DIR] [unittest arguments]
(the options of mux_probe_test.py, whose simulator wrapper and entry point this reuses)
"""
import json
import os
import shlex
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mux_probe_test  # noqa: E402  (the simulator wrapper)

SCENARIO = {"phones": [{"serial": "S1", "device_id": 1, "pair_record": False, "services": ["socks"]}]}


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class RelayProbeTest(unittest.TestCase):
    def setUp(self):
        self.sim = mux_probe_test.Sim(SCENARIO)
        self.addCleanup(self.sim.stop)

    def command(self, *args):
        options = mux_probe_test.ARGS
        emulator = shlex.split(options.emulator) if options.emulator else []
        return emulator + [options.probe, "relay", "--usbmuxd", "127.0.0.1:%d" % self.sim.usbmuxd] + list(args)

    def test_relay_serves_until_interrupted(self):
        echo = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Echo)
        echo.daemon_threads = True
        threading.Thread(target=echo.serve_forever, daemon=True).start()
        self.addCleanup(echo.shutdown)
        proc = subprocess.Popen(self.command("S1"), stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        port = json.loads(proc.stdout.readline())["port"]

        for _ in range(2):  # one client after another, each through a phone stream of its own
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(b"\x05\x01\x00")
                self.assertEqual(c.recv(2), b"\x05\x00")
                c.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo.server_address[1]))
                reply = c.recv(10)
                self.assertEqual(reply[:2], b"\x05\x00")
                c.sendall(b"by hand")
                self.assertEqual(c.recv(100), b"by hand")

        if mux_probe_test.ARGS.emulator:
            proc.kill()  # Wine does not pass the signal on to the program
            proc.wait(timeout=20)
            return
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=20), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5)

    def test_unknown_serial(self):
        r = subprocess.run(self.command("NOPE"), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(json.loads(r.stdout), {"error": {"text": "no phone with serial NOPE"}})

    def test_usage(self):
        r = subprocess.run(self.command(), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 2, r)
        self.assertIn(b"usage: qv-probe relay", r.stderr)


if __name__ == "__main__":
    mux_probe_test.main()  # reads the options, then runs the tests of this module
