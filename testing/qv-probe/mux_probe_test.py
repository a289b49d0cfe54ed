#!/usr/bin/env python3
"""qv-probe's usbmuxd commands against the phone simulator, over real sockets.

Usage: mux_probe_test.py --probe PATH [--emulator CMD] [--cache DIR] [unittest arguments]

The emulator (the cross build's Wine wrapper) runs the Windows probe; the simulator always runs here.
"""
import argparse
import json
import os
import queue
import shlex
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PHONESIM = os.path.join(HERE, "..", "phonesim", "phonesim.py")
ARGS = None


class Sim:
    """One phone simulator process with a scenario."""

    def __init__(self, scenario):
        fd, self.scenario_path = tempfile.mkstemp(prefix="qv-probe-scenario-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump(scenario, f)
        cmd = [sys.executable, PHONESIM, "--scenario", self.scenario_path]
        if ARGS.cache:
            os.makedirs(ARGS.cache, exist_ok=True)
            cmd += ["--workdir", ARGS.cache]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        ports = json.loads(self.proc.stdout.readline())
        self.usbmuxd = ports["usbmuxd"]
        self.control_port = ports["control"]

    def control(self, **command):
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=10) as s:
            s.sendall((json.dumps(command) + "\n").encode())
            answer = json.loads(s.makefile().readline())
        if not answer.get("ok"):
            raise AssertionError("control command failed: %r" % answer)
        return answer

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if os.path.exists(self.scenario_path):
            os.remove(self.scenario_path)


def probe_command(port, *args):
    emulator = shlex.split(ARGS.emulator) if ARGS.emulator else []
    return emulator + [ARGS.probe, "--usbmuxd", "127.0.0.1:%d" % port] + list(args)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


class MuxProbeTest(unittest.TestCase):
    def sim(self, scenario):
        sim = Sim(scenario)
        self.addCleanup(sim.stop)
        return sim

    def probe(self, sim_or_port, *args, stdin=b"", timeout=60):
        port = sim_or_port if isinstance(sim_or_port, int) else sim_or_port.usbmuxd
        return subprocess.run(probe_command(port, *args), input=stdin, capture_output=True, timeout=timeout)

    def assert_error(self, result, kind, text, stream="stdout"):
        self.assertEqual(result.returncode, 1, result)
        lines = json_lines(getattr(result, stream).decode())
        self.assertEqual(lines, [{"error": {"kind": kind, "text": text}}])

    def test_list(self):
        sim = self.sim({"phones": [
            {"serial": "S2", "device_id": 2, "pair_record": False},
            {"serial": "N1", "device_id": 3, "connection": "Network", "pair_record": False},
            {"serial": "S1", "device_id": 7, "pair_record": False},
            {"serial": "S3", "device_id": 4, "attached": False, "pair_record": False},
        ]})
        r = self.probe(sim, "list")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(json_lines(r.stdout.decode()),
                         [{"devices": [{"serial": "S1", "device_id": 7}, {"serial": "S2", "device_id": 2}]}])

    def test_watch(self):
        sim = self.sim({"phones": [
            {"serial": "S1", "device_id": 1, "pair_record": False},
            {"serial": "N1", "device_id": 3, "connection": "Network", "pair_record": False},
            {"serial": "S2", "device_id": 2, "attached": False, "pair_record": False},
        ]})
        proc = subprocess.Popen(probe_command(sim.usbmuxd, "watch"), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        lines = queue.Queue()

        def pump():
            for line in proc.stdout:
                lines.put(line)
            lines.put(None)

        threading.Thread(target=pump, daemon=True).start()

        def next_line():
            line = lines.get(timeout=30)
            return json.loads(line) if line is not None else None

        self.assertEqual(next_line(), {"event": "listening"})
        self.assertEqual(next_line(), {"event": "attached", "serial": "S1", "device_id": 1})
        self.assertEqual(next_line(), {"event": "other"})  # the network phone
        sim.control(cmd="attach", serial="S2")
        self.assertEqual(next_line(), {"event": "attached", "serial": "S2", "device_id": 2})
        sim.control(cmd="detach", serial="S1")
        self.assertEqual(next_line(), {"event": "detached", "device_id": 1})
        sim.stop()  # a usbmuxd restart: the watch ends
        self.assertEqual(next_line(), {"event": "closed"})
        self.assertEqual(proc.wait(timeout=30), 0)

    def test_pair_record(self):
        sim = self.sim({"system_buid": "BUID-1", "phones": [
            {"serial": "S1", "device_id": 1},
            {"serial": "S2", "device_id": 2, "pair_record": False},
        ]})
        r = self.probe(sim, "pair-record", "S1")
        self.assertEqual(r.returncode, 0, r)
        [record] = json_lines(r.stdout.decode())
        self.assertEqual(record["serial"], "S1")
        self.assertEqual(record["SystemBUID"], "BUID-1")
        self.assertRegex(record["HostID"], r"^[0-9A-F-]{36}$")
        for key in ("DeviceCertificate", "HostCertificate", "HostPrivateKey", "RootCertificate"):
            self.assertIn(key, record["keys"])
        self.assertNotIn("BEGIN", r.stdout.decode())  # no key material in the output
        self.assert_error(self.probe(sim, "pair-record", "S2"), "lockdown",
                          "lockdown: no pairing record for this phone")

    def test_silent_usbmuxd(self):
        sim = self.sim({"usbmuxd": {"mode": "silent"}, "phones": []})
        started = time.monotonic()
        r = self.probe(sim, "list")
        self.assertGreaterEqual(time.monotonic() - started, 5)
        self.assert_error(r, "timeout", "timed out waiting for the phone")

    def test_connect(self):
        sim = self.sim({"phones": [
            {"serial": "S1", "device_id": 1, "pair_record": False, "ports": {"7": "echo"},
             "port_modes": {"8088": "refuse"}},
        ]})
        data = bytes(range(256)) * 64
        r = self.probe(sim, "connect", "S1", "7", stdin=data)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(r.stdout, data)
        self.assertEqual(json_lines(r.stderr.decode()),
                         [{"connected": {"serial": "S1", "device_id": 1, "port": 7}}])
        self.assert_error(self.probe(sim, "connect", "S1", "8088"), "phone_service_not_ready",
                          "phone service not ready", stream="stderr")
        self.assert_error(self.probe(sim, "connect", "S9", "7"), "not_found", "no phone with serial S9",
                          stream="stderr")

    def test_unreachable(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.assert_error(self.probe(port, "list"), "usbmuxd_unreachable", "usbmuxd not reachable")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--probe", required=True)
    p.add_argument("--emulator", default="")
    p.add_argument("--cache", default="")
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
