#!/usr/bin/env python3
"""The main job's doctor lines: each check with its arguments, and the failures Wine causes marked as
expected there, with the reason, while any other failure is shown as it is."""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import main_job  # noqa: E402


class DoctorLines(unittest.TestCase):
    def test_lines(self):
        cases = [
            ({"id": "usbmuxd", "ok": True, "args": {"running": "true"}}, "ok   usbmuxd running=true", False),
            ({"id": "apple_service", "ok": False, "args": {"running": "true"}}, "FAIL apple_service running=true",
             True),
            ({"id": "wintun", "ok": False, "args": {}}, "FAIL wintun", True),
            ({"id": "dns", "ok": False, "args": {"pid": "0"}}, "FAIL dns pid=0", True),
            # Failures Wine does not cause are shown without a note.
            ({"id": "dns", "ok": False, "args": {"owner": "dnscache.exe"}}, "FAIL dns owner=dnscache.exe", False),
            ({"id": "apple_service", "ok": False, "args": {"kind": "itunes", "running": "false"}},
             "FAIL apple_service kind=itunes running=false", False),
            ({"id": "trust", "ok": False, "args": {"serials": "SER-A"}}, "FAIL trust serials=SER-A", False),
        ]
        for check, start, expected in cases:
            with self.subTest(check=check):
                line = main_job.doctor_line(check)
                self.assertTrue(line.startswith(start), line)
                self.assertEqual("  (expected under Wine: " in line, expected, line)
                if not expected:
                    self.assertEqual(line, start)


if __name__ == "__main__":
    unittest.main()
