#!/usr/bin/env python3
"""The scripts as a new user meets them: scripts/run answers its arguments before it sets anything up or
builds, and scripts/deb-src (run by scripts/setup) derives the deb-src entries from the machine's own
apt sources, in both of their forms. Needs neither root nor a build."""
import os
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
