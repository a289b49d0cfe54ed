#!/usr/bin/env python3
"""History and diagnostics requests against the real service under Wine (the test link of
testing/wine-service), with large day files: the service's peak memory for one history reply, a doctor
request beside four history requests, a stop with history requests in flight, and a diagnostics request
after clients that asked for a week's diagnostics and went.

    history_wine.py --windows-build build/windows [--megabytes 15] [--days 6] [--keep]

Runs in a network namespace of its own (started with `unshare -n` by this script), so the service finds
no usbmuxd and touches no port of the machine's; needs root and Wine. Prints one line per figure.
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


def say(text):
    print(text, flush=True)


def write_day(path, date, megabytes):
    """A day of an event storm: a phone that comes and goes all day, an issue now and then; `date` local."""
    start = datetime.datetime.combine(date, datetime.time()).astimezone()
    lines = []
    for i in range(100):
        lines.append(len(event_line(start, i, 1.0)))
    count = int(megabytes * 1e6 / (sum(lines) / len(lines)))
    with open(path, "w") as f:
        for i in range(count):
            f.write(event_line(start, i, 86400.0 * i / count))


def event_line(start, i, seconds):
    t = (start + datetime.timedelta(seconds=seconds, milliseconds=1)).astimezone(datetime.timezone.utc)
    stamp = t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}".rstrip("0") + "Z"
    stamp = stamp.replace(".Z", "Z")
    if i % 50 == 49:
        if i % 100 == 99:
            return json.dumps({"t": stamp, "kind": "issue", "cause": "channel", "phase": "end", "duration": 3},
                              separators=(",", ":")) + "\n"
        return json.dumps({"t": stamp, "kind": "issue", "cause": "channel", "phase": "start",
                           "snapshot": {"channel": "failed", "phoneExit": "ok", "tunnel": "ok",
                                        "connections": "ok", "channelRTT": 38, "radio": "5G",
                                        "computerVersion": "1.0.0"}}, separators=(",", ":")) + "\n"
    kind = "usbDetached" if i % 2 else "usbAttached"
    return json.dumps({"t": stamp, "kind": kind}, separators=(",", ":")) + "\n"


class Service:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.prefix = os.path.join(work, "wineprefix")
        self.exe = os.path.join(args.windows_build, "testing", "wine-service", "quorvanta-service.exe")
        self.pipe_exe = os.path.join(args.windows_build, "testing", "qv-pipe", "qv-pipe.exe")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d")
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(k, None)
        self.proc = None
        self.log = None

    def prepare(self):
        quiet = dict(env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINE, "wineboot", "-i"], timeout=300, **quiet)
        subprocess.run([WINESERVER, "-w"], timeout=300, **quiet)
        subprocess.run([WINESERVER, "-p"], timeout=60, **quiet)
        subprocess.run([WINE, "cmd", "/c", "exit"], timeout=120, **quiet)

    @property
    def data(self):
        return os.path.join(self.prefix, "drive_c", "ProgramData", "Quorvanta")

    def start(self):
        self.log = open(os.path.join(self.work, "service.log"), "a")
        self.proc = subprocess.Popen([WINE, self.exe, "--console"], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            r = self.pipe_run([{"cmd": "hello"}], timeout=30)
            if r.returncode == 0:
                return
            time.sleep(0.5)
        raise RuntimeError("the service did not answer hello")

    def stop(self, timeout=120):
        """Ctrl+C; the seconds until the process ended."""
        t = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout)
        return time.monotonic() - t

    def pid(self):
        """The process that runs the program: the Wine loader becomes it, keeping its process id."""
        with open(f"/proc/{self.proc.pid}/cmdline", "rb") as f:
            if b"quorvanta-service.exe" not in f.read():
                raise RuntimeError("the service's process is not the one started")
        return self.proc.pid

    def pipe_run(self, requests, timeout=600, leave=False):
        argv = [WINE, self.pipe_exe] + (["--leave"] if leave else []) + \
               [json.dumps(q, separators=(",", ":")) for q in requests]
        return subprocess.run(argv, env=self.env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def pipe_start(self, request):
        return subprocess.Popen([WINE, self.pipe_exe, json.dumps(request, separators=(",", ":"))], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def timed(self, requests, **kw):
        t = time.monotonic()
        r = self.pipe_run(requests, **kw)
        return time.monotonic() - t, r


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def day(back):
    return (datetime.date.today() - datetime.timedelta(days=back)).isoformat()


def measure(args):
    work = tempfile.mkdtemp(prefix="qv-history-wine-")
    service = Service(args, work)
    try:
        say("preparing a Wine prefix")
        service.prepare()
        # The service makes its data folder as it wants it; the day files go into its health folder.
        service.start()
        idle_stop = service.stop()
        health = os.path.join(service.data, "health")
        os.makedirs(health, exist_ok=True)
        for back in range(args.days):
            write_day(os.path.join(health, day(back) + ".jsonl"),
                      datetime.date.today() - datetime.timedelta(days=back), args.megabytes)
        total = sum(os.path.getsize(os.path.join(health, f)) for f in os.listdir(health))
        say(f"history: {args.days} day files up to today, {total / 1e6:.1f} MB; "
            f"Ctrl+C of the idle service took {idle_stop:.1f} s")

        service.start()
        pid = service.pid()
        idle_doctor, _ = service.timed([{"cmd": "doctor"}])
        alone_diag, r = service.timed([{"cmd": "diagnostics", "range": "day"}])
        if b'"type":"diagnostics"' not in r.stdout:
            raise RuntimeError(f"diagnostics: {r.stdout[:200]!r} {r.stderr[:200]!r}")
        before = status_kib(pid, "VmRSS:")
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        took, r = service.timed([{"cmd": "history", "day": day(1)}])
        peak = status_kib(pid, "VmHWM:")
        reply = len(r.stdout)
        events = r.stdout.count(b'"kind"')
        say(f"one history reply for {day(1)}: {took:.1f} s, {reply / 1e6:.1f} MB, {events} events; peak RSS "
            f"{peak / 1024:.1f} MiB, {(peak - before) / 1024:.1f} MiB above the {before / 1024:.1f} MiB before")

        large = [service.pipe_start({"cmd": "history", "day": day(1 + i % (args.days - 1))}) for i in range(4)]
        time.sleep(2)
        doctor, _ = service.timed([{"cmd": "doctor"}])
        today, _ = service.timed([{"cmd": "history"}])
        t = time.monotonic()
        for p in large:
            p.communicate(timeout=900)
        say(f"beside four history requests: a doctor request {doctor:.1f} s (alone {idle_doctor:.1f} s), a history "
            f"request for today {today:.1f} s; the four ended {time.monotonic() - t:.1f} s later")

        gone = service.pipe_run([{"cmd": "diagnostics", "range": "week"}] * 30, leave=True)
        after, r = service.timed([{"cmd": "diagnostics", "range": "day"}])
        ok = b'"type":"diagnostics"' in r.stdout
        say(f"a diagnostics request after 30 that went (qv-pipe --leave exit {gone.returncode}): {after:.1f} s "
            f"({'a bundle' if ok else 'no bundle'}; alone {alone_diag:.1f} s)")

        inflight = [service.pipe_start({"cmd": "history", "day": day(1 + i % (args.days - 1))}) for i in range(8)]
        time.sleep(2)
        stop = service.stop()
        for p in inflight:
            p.kill()
            p.wait()
        say(f"Ctrl+C with eight history requests in flight: the service ended {stop:.1f} s later "
            f"(exit {service.proc.returncode})")
    finally:
        if service.proc and service.proc.poll() is None:
            service.proc.kill()
            service.proc.wait()
        subprocess.run([WINESERVER, "-k"], env=service.env, capture_output=True, timeout=60)
        if args.keep:
            say(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--windows-build", required=True)
    ap.add_argument("--megabytes", type=float, default=15)
    ap.add_argument("--days", type=int, default=6)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.inside:
        if os.geteuid() != 0:
            say("needs root (for a network namespace of its own)")
            return 77
        argv = [sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:]
        return subprocess.call(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + argv)
    measure(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
