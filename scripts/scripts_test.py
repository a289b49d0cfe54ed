#!/usr/bin/env python3
"""The scripts as a new user meets them: scripts/run answers its arguments before it sets anything up or
builds; scripts/run and scripts/test wait for each other's build/run.lock, say so, and give up within their
bound, which must be a whole number of seconds; scripts/deb-src (run by scripts/setup) derives the deb-src
entries from the machine's own apt sources, in both of their forms; and the main job, stopped by a Ctrl+C at
the terminal or during its own clean-up, says so and leaves no network namespace, folder or Wine server
folder behind. Needs no build; the main job's tests need root and Wine (scripts/setup installs it)."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
SCRIPTS = os.path.dirname(os.path.abspath(__file__))
OPTIONS = ("--e2e", "--keep", "--connect-timeout", "QV_JOBS")


class RunArguments(unittest.TestCase):
    def run_script(self, *args):
        # A run that does not answer at once would go on to set up and build: stop all of it.
        p = subprocess.Popen(["bash", os.path.join(SCRIPTS, "run"), *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        t = time.monotonic()
        try:
            out, err = p.communicate(timeout=1)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
            self.fail(f"scripts/run {' '.join(args)} did not answer within a second")
        return p.returncode, out, err, time.monotonic() - t

    def test_wrong_arguments(self):
        for args in (["--bogus"], ["--e2e", "extra"], ["--connect-timeout"], ["--connect-timeout", "soon"],
                     ["--connect-timeout=-5"]):
            with self.subTest(args=args):
                rc, out, err, _ = self.run_script(*args)
                self.assertEqual(rc, 2, err)
                self.assertEqual(out, "")  # nothing set up, nothing built
                self.assertIn("usage: scripts/run", err)
                for option in OPTIONS:
                    self.assertIn(option, err)

    def test_help(self):
        for arg in ("--help", "-h"):
            with self.subTest(arg=arg):
                rc, out, err, _ = self.run_script("--keep", arg)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith("usage: scripts/run"), out)
                for option in OPTIONS:
                    self.assertIn(option, out)


def read_until(p, text, limit):
    """Lines of P's standard output up to the first that holds TEXT, read within LIMIT seconds."""
    lines = []
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        lines.append(line)
        if text in line:
            return lines
    raise AssertionError(f"no {text!r} within {limit} s in {lines!r}")


def stop_group(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.communicate()


class RunLock(unittest.TestCase):
    """scripts/run and scripts/test, in a copy of the scripts whose build/run.lock this test holds."""

    def start(self, tree, script, **env):
        return subprocess.Popen(["bash", os.path.join(tree, "scripts", script)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True,
                                env=dict(os.environ, **env))

    @staticmethod
    def copy_scripts(tree, script):
        os.makedirs(os.path.join(tree, "scripts"))
        os.makedirs(os.path.join(tree, "build"))
        for name in (script, "run-lock"):
            shutil.copy(os.path.join(SCRIPTS, name), os.path.join(tree, "scripts", name))

    def test_waits_for_the_lock_and_gives_up_at_its_bound(self):
        for script in ("run", "test"):
            with self.subTest(script=script), tempfile.TemporaryDirectory() as tree:
                self.copy_scripts(tree, script)
                with open(os.path.join(tree, "build", "run.lock"), "w") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    p = self.start(tree, script)
                    try:
                        read_until(p, "waiting for it to finish (build/run.lock", 5)
                        time.sleep(0.5)
                        self.assertIsNone(p.poll())  # still waiting while the lock is held
                        fcntl.flock(lock, fcntl.LOCK_UN)
                        read_until(p, "build/run.lock is free after", 5)
                    finally:
                        stop_group(p)  # it would go on to set up and build

                    fcntl.flock(lock, fcntl.LOCK_EX)
                    p = self.start(tree, script, QV_LOCK_WAIT="1")
                    try:
                        out, _ = p.communicate(timeout=10)
                    finally:
                        stop_group(p)
                    self.assertEqual(p.returncode, 1, out)
                    self.assertIn("gave up after 1 s waiting for build/run.lock", out)

    def test_a_bound_that_is_no_whole_number_of_seconds_is_refused_before_any_wait(self):
        for script in ("run", "test"):
            for value, held in (("abc", True), ("1.5", True), ("-3", True), ("abc", False)):
                with self.subTest(script=script, value=value, held=held), tempfile.TemporaryDirectory() as tree:
                    self.copy_scripts(tree, script)
                    with open(os.path.join(tree, "build", "run.lock"), "w") as lock:
                        if held:
                            fcntl.flock(lock, fcntl.LOCK_EX)
                        p = self.start(tree, script, QV_LOCK_WAIT=value)
                        try:
                            out, _ = p.communicate(timeout=5)
                        finally:
                            stop_group(p)  # a run that took the value would go on to set up and build
                    self.assertEqual(p.returncode, 2, out)
                    self.assertEqual(out.strip().splitlines(), [
                        f"{'==> ' if script == 'run' else ''}QV_LOCK_WAIT must be a whole number of seconds to wait "
                        f"for build/run.lock, not '{value}'"])


ROOT = os.path.dirname(SCRIPTS)
MAIN_JOB = os.path.join(ROOT, "testing", "wine-service", "main_job.py")


class MainJobStops(unittest.TestCase):
    """The main job stopped part way: its namespace, /etc/netns entry and folder go all the same, and nothing
    it made is left in the temporary folder."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root (network namespaces)")
        missing = [n for n in ("ip", "curl", "dig", "openssl") if not shutil.which(n)]
        if missing or not os.path.exists("/usr/lib/wine/wine64") or not os.path.exists("/dev/net/tun"):
            self.skipTest(f"needs {', '.join(missing) or 'Wine and /dev/net/tun'} (scripts/setup installs them)")

    def start(self, d, harness_script):
        """The main job with HARNESS_SCRIPT as its TUN bridge and an empty file as the service, in a session of
        its own, with D/tmp as its temporary folder."""
        tmp = os.path.join(d, "tmp")
        exe = os.path.join(d, "windows", "testing", "wine-service", "quorvanta-service.exe")
        os.makedirs(tmp)
        os.makedirs(os.path.dirname(exe))
        open(exe, "w").close()
        harness = os.path.join(d, "harness")
        with open(harness, "w") as f:
            f.write("#!/bin/sh\n" + harness_script)
        os.chmod(harness, 0o755)
        p = subprocess.Popen([sys.executable, MAIN_JOB, "--windows-build", os.path.join(d, "windows"),
                              "--harness", harness, "--diagnostics", os.path.join(d, "bundle.json")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True, env=dict(os.environ, TMPDIR=tmp))
        return p, tmp

    def assert_gone(self, out, ns, tmp):
        self.assertIn(f"removed the network namespace {ns}", out)
        self.assertEqual(os.listdir(tmp), [])
        netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertNotIn(ns, netns)
        self.assertFalse(os.path.exists(f"/etc/netns/{ns}"))

    def test_signals_during_the_clean_up(self):
        """A Ctrl+C or TERM, twice, while the main job stops what it started. The TUN bridge here never gets
        ready and ignores TERM, so the run fails at once and its clean-up waits for it."""
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), tempfile.TemporaryDirectory() as d:
                p, tmp = self.start(d, "trap '' TERM\necho not ready\nexec sleep 60\n")
                try:
                    lines = read_until(p, "creating the network namespace", 30)
                    ns = re.search(r"namespace (\S+)", lines[-1]).group(1)
                    read_until(p, "stopping what this run started", 60)
                    self.assertTrue(os.listdir(tmp))  # the run's folder, while the clean-up waits
                    for _ in range(2):
                        time.sleep(0.3)
                        p.send_signal(sig)
                    out, _ = p.communicate(timeout=60)
                finally:
                    stop_group(p)
                self.assertEqual(p.returncode, 128 + sig, out)
                self.assertNotIn("Traceback", out)
                said = "==> interrupted" if sig == signal.SIGINT else "==> stopped by SIGTERM"
                self.assertEqual(out.count(said), 1, out)
                self.assert_gone(out, ns, tmp)

    def test_ctrl_c_at_the_terminal_once_wine_runs(self):
        """A Ctrl+C reaches every process of the terminal's group, the main job's two runs among them, once
        Wine has started its server (whose folder Wine never removes)."""
        with tempfile.TemporaryDirectory() as d:
            # A bridge that gets ready: the TUN device exists, as the run inside needs.
            p, tmp = self.start(d, "ip tuntap add dev quorvanta0 mode tun\necho 'bridge udp 127.0.0.1:9'\n"
                                   "exec sleep 120\n")
            try:
                lines = read_until(p, "creating the network namespace", 30)
                ns = re.search(r"namespace (\S+)", lines[-1]).group(1)
                read_until(p, "preparing a Wine prefix", 60)
                deadline = time.monotonic() + 60
                while not any(name.startswith("wine-") for _, dirs, _ in os.walk(tmp) for name in dirs):
                    self.assertLess(time.monotonic(), deadline, "Wine made no server folder")
                    time.sleep(0.2)
                os.killpg(p.pid, signal.SIGINT)
                out, _ = p.communicate(timeout=90)
            finally:
                stop_group(p)
            out = "".join(lines) + out
            self.assertEqual(p.returncode, 130, out)
            self.assertNotIn("Traceback", out)
            self.assertIn("==> interrupted\n==> stopping what this run started", out)
            self.assert_gone(out, ns, tmp)


def apt_dir(files):
    """A temporary apt folder holding FILES ({path under it: text})."""
    d = tempfile.TemporaryDirectory()
    os.makedirs(os.path.join(d.name, "sources.list.d"))
    for name, text in files.items():
        with open(os.path.join(d.name, name), "w") as f:
            f.write(textwrap.dedent(text))
    return d


def deb_src(folder):
    r = subprocess.run([sys.executable, os.path.join(SCRIPTS, "deb-src"), "--apt-dir", folder],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout


def written(folder):
    """What deb-src wrote, without its header line: {"list": text, "sources": text}, absent files left out."""
    out = {}
    for form in ("list", "sources"):
        path = os.path.join(folder, "sources.list.d", f"quorvanta-src.{form}")
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().splitlines(keepends=True)
            assert lines[0].startswith("# Written by scripts/setup"), lines[0]
            out[form] = "".join(lines[1:])
    return out


DEBIAN_SOURCES = textwrap.dedent("""\
    Types: deb
    # http://snapshot.example/archive/debian/20250520T000000Z
    URIs: http://mirror.example/debian
    Suites: bookworm bookworm-updates
    Components: main
    Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

    Types: deb
    URIs: http://mirror.example/debian-security
    Suites: bookworm-security
    Components: main
    Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
""")

# A key written into the entry itself, as deb822 allows: copied line for line.
KEY = "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGK\n -----END PGP PUBLIC KEY BLOCK-----\n"


class DebSrc(unittest.TestCase):
    def test_derived_entries(self):
        cases = [
            ("a fresh Debian 12: one deb822 file of deb entries",
             {"sources.list.d/debian.sources": DEBIAN_SOURCES},
             {"sources": textwrap.dedent("""\
                 Types: deb-src
                 URIs: http://mirror.example/debian
                 Suites: bookworm bookworm-updates
                 Components: main
                 Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

                 Types: deb-src
                 URIs: http://mirror.example/debian-security
                 Suites: bookworm-security
                 Components: main
                 Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
             """)}),
            ("one-line entries: options kept but the architectures, a commented deb-src is none, a flat archive",
             {"sources.list": """\
                 deb http://mirror.example/debian bookworm main contrib  # the archive
                 deb-src http://mirror.example/debian/ bookworm main
                 # deb-src http://mirror.example/debian-security bookworm-security main
                 deb [ arch=amd64,i386 signed-by=/k.gpg ] http://mirror.example/debian-security bookworm-security main
             """,
              "sources.list.d/local.list": "deb [trusted=yes arch+=i386] file:/srv/repo ./\n"},
             {"list": "deb-src http://mirror.example/debian bookworm contrib\n"
                      "deb-src [signed-by=/k.gpg] http://mirror.example/debian-security bookworm-security main\n"
                      "deb-src [trusted=yes] file:/srv/repo ./\n"}),
            ("deb822: a stanza that has its deb-src, a disabled one, one covered by a one-line deb-src, a key inline",
             {"sources.list": "deb-src http://mirror.example/debian bookworm main\n",
              "sources.list.d/debian.sources": """\
                  Types: deb deb-src
                  URIs: http://mirror.example/debian-security
                  Suites: bookworm-security
                  Components: main

                  Types: deb
                  URIs: http://mirror.example/debian
                  Suites: bookworm
                   bookworm-updates
                  Components: main
                  Architectures: amd64

                  Types: deb
                  URIs: http://off.example/debian
                  Suites: bookworm
                  Components: main
                  Enabled: no
              """,
              "sources.list.d/extra.sources": "Types: deb\nURIs: https://extra.example/apt\nSuites: stable\n"
                                              "Components: main\n" + KEY},
             {"sources": textwrap.dedent("""\
                  Types: deb-src
                  URIs: http://mirror.example/debian
                  Suites: bookworm-updates
                  Components: main
              """) + "\nTypes: deb-src\nURIs: https://extra.example/apt\nSuites: stable\nComponents: main\n" + KEY}),
            ("the same archive in both forms: one deb-src entry for it",
             {"sources.list": "deb http://mirror.example/debian bookworm main\n"
                              "deb-src http://mirror.example/debian-security bookworm-security main\n",
              "sources.list.d/debian.sources": DEBIAN_SOURCES.replace(
                  "Types: deb\nURIs: http://mirror.example/debian-security",
                  "Types: deb deb-src\nURIs: http://mirror.example/debian-security")},
             {"list": "deb-src http://mirror.example/debian bookworm main\n",
              "sources": textwrap.dedent("""\
                  Types: deb-src
                  URIs: http://mirror.example/debian
                  Suites: bookworm-updates
                  Components: main
                  Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
              """)}),
            ("deb-src entries for everything already",
             {"sources.list": "deb http://mirror.example/debian bookworm main\n"
                              "deb-src http://mirror.example/debian bookworm main\n"},
             {}),
        ]
        for name, files, expected in cases:
            with self.subTest(name), apt_dir(files) as d:
                said = deb_src(d)
                self.assertEqual(written(d), expected)
                self.assertEqual(said.count("wrote "), len(expected), said)
                self.assertEqual(deb_src(d), "")  # a second run changes nothing
                self.assertEqual(written(d), expected)

    def test_follows_the_machine(self):
        """The files follow the machine's sources: a stale one (an older setup's) is rewritten, and removed once
        the machine's own sources have deb-src entries."""
        with apt_dir({"sources.list.d/debian.sources": DEBIAN_SOURCES,
                      "sources.list.d/quorvanta-src.sources": "Types: deb-src\nURIs: http://other.example/debian\n"
                                                              "Suites: bookworm\nComponents: main\n"}) as d:
            self.assertIn("wrote ", deb_src(d))
            self.assertNotIn("other.example", written(d)["sources"])
            with open(os.path.join(d, "sources.list.d", "debian.sources"), "w") as f:
                f.write(DEBIAN_SOURCES.replace("Types: deb\n", "Types: deb deb-src\n"))
            own = os.path.join(d, "sources.list.d", "quorvanta-src.sources")
            self.assertEqual(deb_src(d).split(), ["removed", own])
            self.assertEqual(written(d), {})


if __name__ == "__main__":
    unittest.main()
