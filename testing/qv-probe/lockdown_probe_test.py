#!/usr/bin/env python3
"""qv-probe facts and describe against the phone simulator: with and without TLS, and every way the
device-facts query can fail (the time limits are tested in qv-link, where they can be shortened).

Usage: lockdown_probe_test.py --probe PATH [--emulator CMD] [--cache DIR] [unittest arguments]
"""
import argparse
import json
import os
import shlex
import socket
import subprocess
import sys
import unittest

import mux_probe_test
from mux_probe_test import Sim, json_lines

HERE = os.path.dirname(os.path.abspath(__file__))
OTHER_KEY = os.path.join(HERE, "..", "..", "qv-link", "testdata", "lockdown", "other.key")
HOST_CERT = os.path.join(HERE, "..", "..", "qv-link", "testdata", "lockdown", "host_rsa.crt")
HOST_KEY = os.path.join(HERE, "..", "..", "qv-link", "testdata", "lockdown", "host_rsa.key")
ARGS = None

FACTS = {
    "model": "iPhone14,2", "os_version": "17.1",
    "sims": [{"bundle": "com.apple.Carrier", "mcc": "310", "mnc": "410"}],
    "baseband": "3.01.00", "sim_tray": "kCTSIMSupportSIMTrayInsertedSIM",
    "battery": {"level": 57, "charging": True, "external_connected": True, "fully_charged": False, "watts": 6.0,
                "adapter_watts": 20, "wireless": False, "health": 0.9, "cycles": 120, "design_capacity": 3000,
                "full_charge_capacity": 2700, "input_watts": 9.0, "minutes_to_full": 52, "temperature": 30.5},
}


def read(path):
    with open(path) as f:
        return f.read()


def phone(serial, device_id, lockdown=None, **extra):
    entry = {"serial": serial, "device_id": device_id, "services": ["lockdown"], "certs": {"key_type": "ec"}}
    if lockdown is not None:
        entry["lockdown"] = lockdown
    entry.update(extra)
    return entry


class LockdownProbeTest(unittest.TestCase):
    def sim(self, phones):
        sim = Sim({"phones": phones})
        self.addCleanup(sim.stop)
        return sim

    def probe(self, port, *args, env=None):
        emulator = shlex.split(ARGS.emulator) if ARGS.emulator else []
        command = emulator + [ARGS.probe, args[0], "--usbmuxd", "127.0.0.1:%d" % port] + list(args[1:])
        return subprocess.run(command, capture_output=True, timeout=60, env=env)

    def line(self, result):
        lines = json_lines(result.stdout.decode())
        self.assertEqual(len(lines), 1, result)
        return lines[0]

    def test_facts(self):
        cases = [
            ("S1", {"session_ssl": True, "service_ssl": True}, "true"),
            ("S2", {"session_ssl": True, "service_ssl": False}, "true"),
            ("S3", {"session_ssl": False, "service_ssl": False}, "false"),
            ("S4", {"session_ssl": False, "service_ssl": True}, "false"),
        ]
        sim = self.sim([phone(serial, i + 1, lockdown) for i, (serial, lockdown, _) in enumerate(cases)] +
                       [phone("R1", 9, {"service_ssl": True}, certs={"key_type": "rsa", "host_key_form": "pkcs1"})])
        env = dict(os.environ, QUORVANTA_LOG="qv_core::lockdown=debug")
        for serial, lockdown, tls in cases + [("R1", None, "true")]:
            r = self.probe(sim.usbmuxd, "facts", serial, env=env)
            self.assertEqual(r.returncode, 0, r)
            self.assertEqual(self.line(r), FACTS, serial)
            self.assertIn("DEBUG qv_core::lockdown: lockdown session started (tls %s)" % tls, r.stderr.decode(), serial)
            self.assertNotIn("BEGIN", r.stderr.decode() + r.stdout.decode())  # no key material anywhere
            requests = sim.control(cmd="state", serial=serial, service="lockdown")["state"]["requests"]
            relay = [q for q in requests if q["service"] == "relay"]
            self.assertEqual([q["request"]["Request"] for q in relay], ["IORegistry"], serial)
            self.assertEqual(relay[0]["tls"], lockdown is None or lockdown["service_ssl"], serial)

    def test_failures(self):
        key_pem = read(OTHER_KEY)
        rows = [
            # (what, phone entry fields, expected kind, expected text; None: only the kind is compared)
            ("no pairing record", {"pair_record": False}, "lockdown", "lockdown: no pairing record for this phone"),
            ("pairing record as a string", {"pair_record_reply": "string"}, "lockdown",
             "lockdown: no pairing record for this phone"),
            ("pairing record without HostID", {"pair_record_overrides": {"HostID": None}}, "lockdown",
             "lockdown: pairing record has no HostID"),
            ("pairing record with a key of another certificate",
             {"certs": {"key_type": "rsa"}, "pair_record_overrides": {"HostPrivateKey": key_pem}}, "lockdown",
             "lockdown: host identity: key values mismatch"),
            ("lockdown port refused", {"port_modes": {"62078": "refuse"}}, "phone_service_not_ready",
             "phone service not ready"),
            ("phone closes on StartSession", {"lockdown": {"faults": {"StartSession": "close"}}}, "io", "early eof"),
            ("frame length only", {"lockdown": {"faults": {"StartSession": "length_only"}}}, "io", "early eof"),
            ("frame of length 0", {"lockdown": {"faults": {"StartSession": "zero_length"}}}, "protocol",
             "malformed message: lockdown frame length"),
            ("body not a property list", {"lockdown": {"faults": {"StartSession": "not_plist"}}}, "protocol", None),
            ("body an array", {"lockdown": {"faults": {"StartSession": "array"}}}, "protocol",
             "malformed message: lockdown plist is not a dictionary"),
            ("session refused", {"lockdown": {"replies": {"StartSession": {"Error": "InvalidHostID"}}}}, "lockdown",
             "lockdown: session refused: InvalidHostID"),
            ("session refused without a reason", {"lockdown": {"replies": {"StartSession": {}}}}, "lockdown",
             "lockdown: session refused: unknown"),
            ("phone refuses our certificate",
             {"pair_record_overrides": {"HostCertificate": read(HOST_CERT), "HostPrivateKey": read(HOST_KEY)}},
             "io", None),
            ("phone closes on a GetValue", {"lockdown": {"faults": {"GetValue:SIMTrayStatus": "close"}}}, "io",
             "early eof"),
            ("StartService refused", {"lockdown": {"replies": {"StartService": {"Error": "Boom"}}}}, "lockdown",
             "lockdown: diagnostics service refused: Boom"),
            ("StartService port too large", {"lockdown": {"replies": {"StartService": {"Port": 70000}}}}, "lockdown",
             "lockdown: diagnostics service refused: unknown"),
            ("StartService port a string", {"lockdown": {"replies": {"StartService": {"Port": "49152"}}}},
             "lockdown", "lockdown: diagnostics service refused: unknown"),
            ("phone closes on StartService", {"lockdown": {"faults": {"StartService": "close"}}}, "io", "early eof"),
            ("relay port not served", {"lockdown": {"relay_port": 1234}}, "phone_service_not_ready",
             "phone service not ready"),
            ("relay closes", {"lockdown": {"faults": {"IORegistry": "close"}}}, "io", "early eof"),
            ("Status in lower case", {"lockdown": {"replies": {"IORegistry": {"Status": "success"}}}}, "lockdown",
             "lockdown: battery query failed: success"),
            ("no Status", {"lockdown": {"replies": {"IORegistry": {}}}}, "lockdown",
             "lockdown: battery query failed: unknown"),
            ("Status not a string", {"lockdown": {"replies": {"IORegistry": {"Status": 5}}}}, "lockdown",
             "lockdown: battery query failed: unknown"),
            ("no Diagnostics", {"lockdown": {"replies": {"IORegistry": {"Status": "Success"}}}}, "lockdown",
             "lockdown: battery query returned no registry"),
            ("IORegistry not a dictionary",
             {"lockdown": {"replies": {"IORegistry": {"Status": "Success", "Diagnostics": {"IORegistry": [1]}}}}},
             "lockdown", "lockdown: battery query returned no registry"),
        ]
        phones = []
        for i, (_, fields, _, _) in enumerate(rows):
            entry = phone("F%d" % i, i + 1)
            entry.update(fields)
            phones.append(entry)
        sim = self.sim(phones)
        for i, (what, _, kind, text) in enumerate(rows):
            r = self.probe(sim.usbmuxd, "facts", "F%d" % i)
            self.assertEqual(r.returncode, 1, (what, r))
            error = self.line(r).get("error")
            self.assertEqual(error["kind"], kind, (what, error))
            if text is not None:
                self.assertEqual(error["text"], text, what)
        # No StopSession after a refused StartSession; one after a refused StartService.
        names = lambda serial: [q["request"]["Request"] for q in
                                sim.control(cmd="state", serial=serial, service="lockdown")["state"]["requests"]]
        self.assertEqual(names("F10"), ["StartSession"])
        self.assertEqual(names("F14")[-2:], ["StartService", "StopSession"])
        # A missing pairing record is noticed before any phone connection is opened.
        connects = [e for e in sim.control(cmd="log")["log"] if e.get("connect") == "F0"]
        self.assertEqual(connects, [])

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        r = self.probe(port, "facts", "F1")
        self.assertEqual(self.line(r), {"error": {"kind": "usbmuxd_unreachable", "text": "usbmuxd not reachable"}})

    def test_battery_absent(self):
        sim = self.sim([phone("S1", 1, {"battery": {"IsCharging": True}})])
        r = self.probe(sim.usbmuxd, "facts", "S1")
        self.assertEqual(r.returncode, 0, r)
        expected = dict(FACTS)
        del expected["battery"]
        self.assertEqual(self.line(r), expected)

    def test_describe(self):
        sim = self.sim([phone("D1", 1, {"values": {"DeviceName": " Ada's phone\t"}}),
                        phone("D2", 2, port_modes={"62078": "refuse"})])
        r = self.probe(sim.usbmuxd, "describe", "D1")
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.line(r), {"serial": "D1", "name": "Ada's phone", "model": "iPhone14,2"})
        # Plain lockdown only: two GetValue requests, no session.
        requests = sim.control(cmd="state", serial="D1", service="lockdown")["state"]["requests"]
        self.assertEqual([(q["request"]["Request"], q["request"].get("Key"), q["tls"]) for q in requests],
                         [("GetValue", "DeviceName", False), ("GetValue", "ProductType", False)])
        env = dict(os.environ, QUORVANTA_LOG="qv_core::lockdown=debug")
        r = self.probe(sim.usbmuxd, "describe", "D2", env=env)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.line(r), {"serial": "D2", "name": None, "model": None})
        self.assertIn("lockdown describe failed: phone service not ready", r.stderr.decode())


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--probe", required=True)
    p.add_argument("--emulator", default="")
    p.add_argument("--cache", default="")
    ARGS, rest = p.parse_known_args()
    mux_probe_test.ARGS = ARGS  # its simulator runner reads the cache folder from there
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
