#!/usr/bin/env python3
"""quorvanta-service under Wine's Service Control Manager: create, start, serve two pipe clients at once,
stop with exit code 0, and the run's log lines; then the service is deleted again. Beside one program that
keeps 64 connections busy, another program's status request is answered in seconds. And the data folder
while it runs: none of its three folders can be renamed, and what was planted in it (a hard link at
today's log name or at settings.json, a stale temporary settings file, huge sparse files) is neither
adopted nor read whole, and the settings are saved all the same; a read-only settings.json that another
program holds open keeps the user's settings; and a diagnostics bundle whose older log cannot be read still
holds today's lines and names that file. And a stop, Ctrl+C of --console or the Service Control Manager's,
ends the service within seconds whatever its pipe clients do.

--service, --pipe, --hold and --flood name the Windows programs, --emulator the build's Wine runner. Runs in the build's
Wine prefix (WINEPREFIX, or the build folder's own as scripts/wine-run picks it).
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
W = "/usr/lib/wine/wine64"


def prefix():
    return os.environ.get("WINEPREFIX") or os.path.join(ARGS.build, "wineprefix")


def env():
    e = dict(os.environ)
    e.update(WINEPREFIX=prefix(), WINEDEBUG="-all", WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d")
    e.pop("DISPLAY", None)
    e.pop("WAYLAND_DISPLAY", None)
    return e


def wine(*args, timeout=60):
    # Output goes through files: a Wine service started on the way may inherit pipes and hold them open.
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        p = subprocess.run([ARGS.emulator, *args], stdout=out, stderr=err, timeout=timeout, env=env(),
                           stdin=subprocess.DEVNULL)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(p.args, p.returncode, out.read(), err.read())


def query():
    out = wine("sc", "query", "Quorvanta").stdout
    state = re.search(r"STATE\s*:\s*(\d+)", out)
    code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
    return (int(state.group(1)) if state else None, int(code.group(1)) if code else None, out)


def windows_path(path):
    return wine("winepath", "-w", path).stdout.strip()


def wait_state(state, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        got = query()
        if got[0] == state:
            return got
        time.sleep(0.3)
    return query()


def history_day(path, megabytes):
    """Today's history file with enough events that its reply fills every pipe buffer."""
    midnight = datetime.datetime.combine(datetime.date.today(), datetime.time(0, 0, 1)).astimezone()
    stamp = midnight.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    line = '{"t":"%s","kind":"usbAttached"}\n' % stamp
    with open(path, "w") as f:
        f.write(line * int(megabytes * 1e6 / len(line)))


class ServiceTest(unittest.TestCase):
    def setUp(self):
        # A Wine program kept running, so the prefix's session (and the service in it) stays up between
        # the sc commands.
        self.keeper = subprocess.Popen([ARGS.emulator, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env())
        # Wine's own services start off the test's pipes.
        subprocess.run([ARGS.emulator, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=env(), timeout=120)
        self.data = os.path.join(prefix(), "drive_c", "ProgramData", "Quorvanta")
        shutil.rmtree(os.path.join(self.data, "logs"), ignore_errors=True)
        wine("sc", "stop", "Quorvanta")
        wine("sc", "delete", "Quorvanta")

    def tearDown(self):
        wine("sc", "stop", "Quorvanta")
        wait_state(1, 15)
        wine("sc", "delete", "Quorvanta")
        self.keeper.stdin.close()
        self.keeper.wait(timeout=30)

    def start(self):
        created = wine("sc", "create", "Quorvanta", "binPath=", windows_path(os.path.abspath(ARGS.service)))
        self.assertEqual(created.returncode, 0, created.stdout + created.stderr)
        self.assertEqual(wine("sc", "start", "Quorvanta").returncode, 0)
        state, _, out = wait_state(4)
        self.assertEqual(state, 4, out)

    def stop(self):
        self.assertEqual(wine("sc", "stop", "Quorvanta").returncode, 0)
        state, code, out = wait_state(1)
        self.assertEqual((state, code), (1, 0), out)

    def test_life_cycle(self):
        self.start()

        # Two clients at once, each with two requests.
        replies = [None, None]

        def client(i):
            replies[i] = wine(os.path.abspath(ARGS.pipe), '{"cmd":"hello"}', '{"cmd":"status"}')

        threads = [threading.Thread(target=client, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in replies:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], '{"type":"hello","protocol":6,"version":"1.0.0"}')
            self.assertTrue(lines[1].startswith('{"type":"status","snapshot":{'), lines[1])

        self.stop()

        logs = os.path.join(self.data, "logs")
        text = "".join(open(os.path.join(logs, f), encoding="utf-8").read() for f in sorted(os.listdir(logs)))
        self.assertIn(r"INFO quorvanta_service::windows: quorvanta-service ready on \\.\pipe\quorvanta-control", text)
        self.assertIn("INFO quorvanta_service::windows: quorvanta-service stopping", text)
        self.assertLess(text.index("ready on"), text.index("stopping"))

    def test_one_program_keeps_no_one_out(self):
        # One program (pipe_flood) holds 64 connections, taking every reply as it comes and opening another
        # connection whenever the service closes one; meanwhile another program asks for the status.
        loads = {
            "a hello every 0.9 s on each": ["--request", '{"cmd":"hello"}', "--every", "0.9"],
            "pipelined status requests": ["--request", '{"cmd":"status"}', "--repeat", "16", "--pipeline"],
            "subscribers": ["--request", '{"cmd":"subscribe"}'],
        }
        self.start()
        for load, args in loads.items():
            with self.subTest(load=load):
                flood = subprocess.Popen([ARGS.emulator, os.path.abspath(ARGS.flood), "--clients", "64", "--hold",
                                          "600", "--read", "--reopen"] + args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env(), text=True)
                try:
                    self.assertEqual(flood.stdout.readline().split(",")[0], "opened 64")
                    started = time.monotonic()
                    reply = wine(os.path.abspath(ARGS.pipe), '{"cmd":"status"}', timeout=90)
                    waited = time.monotonic() - started
                    self.assertTrue(reply.stdout.startswith('{"type":"status","snapshot":{'),
                                    reply.stdout + reply.stderr)
                    self.assertLess(waited, 30)
                finally:
                    flood.kill()
                    flood.wait(30)
                    flood.stdout.close()
        self.stop()

    def test_a_stop_ends_whatever_clients_do(self):
        # A client that sends nothing, one stuck in the middle of a line, a subscriber, and one that does
        # not read its history reply: Ctrl+C of the console, or the Service Control Manager's stop, ends the
        # service within seconds all the same.
        health = os.path.join(self.data, "health")
        os.makedirs(health, exist_ok=True)
        day = os.path.join(health, datetime.date.today().isoformat() + ".jsonl")
        history_day(day, 4)
        self.addCleanup(os.remove, day)
        cases = [
            ("Ctrl+C, a silent client", "console", ["--hold"]),
            ("Ctrl+C, half a line", "console", ["--hold", "--half", '{"cmd":"hel']),
            ("Ctrl+C, a subscriber", "console", ["--subscribe"]),
            ("Ctrl+C, a history reply not read", "console", ["--hold", '{"cmd":"history"}']),
            ("service stop, a silent client", "service", ["--hold"]),
        ]
        ended = {}
        for name, mode, client_args in cases:
            console = None
            if mode == "console":
                log = tempfile.TemporaryFile("w+")
                self.addCleanup(log.close)
                console = subprocess.Popen([ARGS.emulator, os.path.abspath(ARGS.service), "--console"], env=env(),
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                deadline = time.time() + 60
                while wine(os.path.abspath(ARGS.pipe), '{"cmd":"hello"}').returncode != 0:
                    self.assertLess(time.time(), deadline, name + ": the console service does not answer")
                    time.sleep(0.3)
            else:
                self.start()
            client = subprocess.Popen([ARGS.emulator, os.path.abspath(ARGS.pipe), *client_args], env=env(),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True)
            first = client.stdout.readline()
            self.assertTrue(first == "held\n" or first.startswith('{"type":"status"'), name + ": " + first)
            # Accepted after the client, so the client's session runs by now.
            self.assertEqual(wine(os.path.abspath(ARGS.pipe), '{"cmd":"hello"}').returncode, 0, name)
            # The exit code once the service has ended; it ends within seconds, 30 s is for a slow machine.
            if console:
                console.send_signal(signal.SIGINT)
                try:
                    ended[name] = console.wait(30)
                except subprocess.TimeoutExpired:
                    ended[name] = "still running after 30 s"
                    console.kill()
                    console.wait()
            else:
                self.assertEqual(wine("sc", "stop", "Quorvanta").returncode, 0)
                state, code, _ = wait_state(1, 30)
                ended[name] = code if state == 1 else "state %s after 30 s" % state
                if state != 1:
                    wine("taskkill", "/f", "/im", "quorvanta-service.exe")
            client.stdin.close()
            client.stdout.close()
            client.wait(30)
        self.assertEqual(ended, {name: 0 for name, _, _ in cases})

    def test_bundle_skips_an_unreadable_older_log(self):
        # Yesterday's log as a hard link, which the reader refuses: the bundle names it and keeps today's lines.
        shutil.rmtree(self.data, ignore_errors=True)
        os.makedirs(os.path.join(self.data, "logs"))
        self.addCleanup(shutil.rmtree, self.data, ignore_errors=True)
        elsewhere = os.path.join(prefix(), "drive_c", "users", "Public", "old.log")
        os.makedirs(os.path.dirname(elsewhere), exist_ok=True)
        self.addCleanup(os.remove, elsewhere)
        yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        with open(elsewhere, "w") as f:
            f.write(yesterday.strftime("%Y-%m-%dT%H:%M:%S.000000Z") + "  INFO t: yesterday\n")
        name = "service.log." + yesterday.strftime("%Y-%m-%d")
        os.link(elsewhere, os.path.join(self.data, "logs", name))

        self.start()
        # The writer thread puts the start's lines in today's file soon after; a few tries at most.
        bundle = None
        for _ in range(10):
            reply = wine(os.path.abspath(ARGS.pipe), '{"cmd":"diagnostics","range":"day"}', timeout=120)
            self.assertEqual(reply.returncode, 0, reply.stdout + reply.stderr)
            bundle = json.loads(json.loads(reply.stdout.splitlines()[0])["json"])
            if any("quorvanta-service ready on" in line for line in bundle["log"]):
                break
            time.sleep(0.5)
        self.stop()

        self.assertTrue(any("quorvanta-service ready on" in line for line in bundle["log"]), bundle["log"])
        self.assertFalse(any("yesterday" in line for line in bundle["log"]), bundle["log"])
        text = bundle["environment"]["Log"]
        self.assertRegex(text, r"^ok, \d+ lines; skipped %s: .*has other links" % re.escape(name))

    def test_data_folder_while_running(self):
        huge = (4 << 30) + 1
        shutil.rmtree(self.data, ignore_errors=True)
        for sub in ("logs", "health"):
            os.makedirs(os.path.join(self.data, sub))
        # A hard link at today's log name to a file elsewhere, which must stay as it is.
        precious = os.path.join(prefix(), "drive_c", "users", "Public", "precious.txt")
        os.makedirs(os.path.dirname(precious), exist_ok=True)
        with open(precious, "w") as f:
            f.write("keep me")
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        log = os.path.join(self.data, "logs", "service.log." + today)
        os.link(precious, log)
        # A stale temporary settings file its planter still holds open.
        tmp = os.path.join(self.data, "settings.json.tmp")
        with open(tmp, "w") as f:
            f.write("planted")
        planted = os.open(tmp, os.O_RDONLY)
        self.addCleanup(os.close, planted)
        # Huge sparse files, a few KB on disk.
        settings = os.path.join(self.data, "settings.json")
        for path in (settings, os.path.join(self.data, "health", datetime.date.today().isoformat() + ".jsonl")):
            with open(path, "w") as f:
                f.truncate(huge)
        self.addCleanup(shutil.rmtree, self.data, ignore_errors=True)

        self.start()
        hello = wine(os.path.abspath(ARGS.pipe), '{"cmd":"hello"}')
        self.assertEqual(hello.stdout.splitlines()[:1], ['{"type":"hello","protocol":6,"version":"1.0.0"}'],
                         hello.stdout + hello.stderr)
        folders = [os.path.join(self.data, "health"), os.path.join(self.data, "logs"), self.data]
        for folder in folders:
            renamed = wine("cmd", "/c", "ren", windows_path(folder), "renamed")
            self.assertNotEqual(renamed.returncode, 0, folder)
            self.assertTrue(os.path.isdir(folder), folder)
        self.stop()

        with open(precious) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertEqual(os.stat(log).st_nlink, 1)
        with open(log, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(" WARN quorvanta_service::windows::logs: replaced %s: it has other links\n" % windows_path(log), text)
        self.assertIn("quorvanta-service ready on", text)
        self.assertNotEqual(os.stat(settings).st_ino, os.fstat(planted).st_ino)
        self.assertEqual(os.pread(planted, 16, 0), b"planted")
        with open(settings) as f:
            self.assertIn('"auto_connect": true', f.read())
        self.assertEqual(os.path.getsize(settings + ".bad"), huge)

        # Let go, each can be renamed.
        for folder in folders:
            renamed = os.path.join(os.path.dirname(folder), "renamed")
            self.assertEqual(wine("cmd", "/c", "ren", windows_path(folder), "renamed").returncode, 0, folder)
            os.rename(renamed, folder)

    def test_linked_settings_are_replaced(self):
        # A hard link at settings.json to a file elsewhere: not read, not written through, and no run without
        # saved settings: the name goes to a fresh file of the service's, which a set_settings reaches.
        shutil.rmtree(self.data, ignore_errors=True)
        os.makedirs(self.data)
        self.addCleanup(shutil.rmtree, self.data, ignore_errors=True)
        elsewhere = os.path.join(prefix(), "drive_c", "users", "Public", "linked-settings.json")
        os.makedirs(os.path.dirname(elsewhere), exist_ok=True)
        users = '{"auto_connect": false, "strict_dns": true}'
        with open(elsewhere, "w") as f:
            f.write(users)
        self.addCleanup(os.remove, elsewhere)
        settings = os.path.join(self.data, "settings.json")
        os.link(elsewhere, settings)

        self.start()
        reply = wine(os.path.abspath(ARGS.pipe), '{"cmd":"set_settings","strict_dns":false}')
        self.assertEqual(reply.stdout.splitlines()[:1], ['{"type":"ok"}'], reply.stdout + reply.stderr)
        self.stop()

        with open(elsewhere) as f:
            self.assertEqual(f.read(), users)
        self.assertEqual(os.stat(settings).st_nlink, 1)
        with open(settings) as f:
            text = f.read()
        self.assertIn('"strict_dns": false', text)
        self.assertIn('"auto_connect": true', text)  # nothing of the link's target taken
        logs = os.path.join(self.data, "logs")
        log = "".join(open(os.path.join(logs, f), encoding="utf-8").read() for f in sorted(os.listdir(logs)))
        self.assertEqual(log.count("replaced %s: it has other links\n" % windows_path(settings)), 1, log)

    def hold(self, path):
        # Another program holds the file open with its attributes alone, which anyone may, until the test ends.
        holder = subprocess.Popen([ARGS.emulator, os.path.abspath(ARGS.hold), "--attributes", windows_path(path)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env(),
                                  text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline().strip(), "held")

    def read_only(self, path):
        self.assertEqual(wine("cmd", "/c", "attrib", "+r", windows_path(path)).returncode, 0)

    def test_read_only_settings_held_open_keep_the_users_settings(self):
        # settings.json read-only (attrib +r, a copy from read-only media, a restore tool) and held open by
        # another program: Windows replaces such a file neither way (Wine only the held one), so a save moves
        # it aside for the new file. The user's settings hold through a start, a clean stop and another start,
        # and through a set_settings followed at once by a kill.
        shutil.rmtree(self.data, ignore_errors=True)
        os.makedirs(self.data)
        self.addCleanup(shutil.rmtree, self.data, ignore_errors=True)
        settings = os.path.join(self.data, "settings.json")
        with open(settings, "w") as f:
            f.write('{"auto_connect": false, "chosen_serial": "A", "strict_dns": false}')
        self.read_only(settings)
        self.hold(settings)

        def saved():
            with open(settings) as f:
                return json.load(f)

        def status_settings():
            reply = wine(os.path.abspath(ARGS.pipe), '{"cmd":"status"}')
            self.assertEqual(reply.returncode, 0, reply.stdout + reply.stderr)
            return json.loads(reply.stdout.splitlines()[0])["snapshot"]["settings"]

        def start_again():
            self.assertEqual(wine("sc", "start", "Quorvanta").returncode, 0)
            state, _, out = wait_state(4)
            self.assertEqual(state, 4, out)

        users = {"auto_connect": False, "chosen_serial": "A", "strict_dns": False}
        self.start()
        self.assertEqual(status_settings(), users)
        self.stop()
        self.assertEqual({k: saved()[k] for k in users}, users)
        start_again()
        self.assertEqual(status_settings(), users)

        # Read-only and held again, a change, and at once a kill: the change or the settings before it, never
        # the defaults.
        self.read_only(settings)
        self.hold(settings)
        reply = wine(os.path.abspath(ARGS.pipe), '{"cmd":"set_settings","strict_dns":true}')
        self.assertEqual(reply.stdout.splitlines()[:1], ['{"type":"ok"}'], reply.stdout + reply.stderr)
        self.assertEqual(saved()["strict_dns"], True)  # acknowledged once saved
        killed = wine("taskkill", "/f", "/im", "quorvanta-service.exe")
        self.assertEqual(killed.returncode, 0, killed.stdout + killed.stderr)
        # Wine's Service Control Manager does not notice the end (it still says running, and starts the
        # service again all the same): the process is gone once taskkill finds none.
        deadline = time.time() + 30
        while wine("taskkill", "/f", "/im", "quorvanta-service.exe").returncode == 0 and time.time() < deadline:
            time.sleep(0.3)
        self.assertEqual(saved()["strict_dns"], True)
        start_again()
        self.assertEqual(status_settings(), dict(users, strict_dns=True))
        self.stop()

        logs = os.path.join(self.data, "logs")
        log = "".join(open(os.path.join(logs, f), encoding="utf-8").read() for f in sorted(os.listdir(logs)))
        self.assertIn(" WARN qv_core::settings: replaced %s: it is read-only (" % windows_path(settings), log)
        self.assertNotIn("using defaults", log)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--pipe", required=True)
    parser.add_argument("--hold", required=True)
    parser.add_argument("--flood", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
