#!/usr/bin/env python3
"""The service's memory while many control-pipe clients hold connections that send nothing, or half a
line that never ends, and how long another program waits for its status (or its diagnostics, or a day's
history) while one program keeps many connections busy.

Runs quorvanta-service.exe --console under Wine in a network namespace and a Wine prefix of its own,
then, for each load, pipe_flood.exe opens the connections, writes the bytes and holds them; the service's
resident size (and the Wine server's, which holds the pipes' buffers) is sampled before, at its peak
while they are held, and after they are gone; meanwhile a client asks for the status (--probe) every 2 s
and the time each answer takes (qv-pipe, including its start under Wine) is listed. Before each load the
service is let settle (idle for a second). Needs root, Wine and the windows build (the service, qv-pipe
and pipe_flood).

usage: bench/pipe/pipe_bench.py [--service EXE] [--load CLIENTSxBYTES[+line] | CLIENTSxKIND]... [--hold S]
                                [--probe status|diagnostics|history] [--day-mb MB]
  default loads: 3000x0 (silent), 4000x65536 (a whole line's worth without its end), 1000x1000,
  64xhello (a hello every 0.9 s on each), 64xstatus (status requests pipelined), 64xsubscribe
  (subscribers); the busy kinds (these three, diagnostics and history: a day's diagnostics or today's
  history asked for again as soon as the service takes the request) read their replies and open a
  connection again when the service closes one; --probe is the request timed meanwhile (status), --day-mb
  writes a history day of that size for today before the service starts
       bench/pipe/pipe_bench.py [--service EXE] --stops
  instead, for each kind of client (silent, half a line, answered and still open, a subscriber, one not
  reading its history reply, all at once, one program's 64 pipelined diagnostics or history connections
  at work, both), a service of its own with them connected: how long Ctrl+C takes (or, for some, the
  Service Control Manager's stop), the exit code, and whether sessions were left or it crashed
       bench/pipe/pipe_bench.py [--service EXE] --filler CLIENTSxBYTES
  instead, the CPU time of the service and of the Wine server while that many subscribers send that much
  filler each (and the same subscribers sending none)
       bench/pipe/pipe_bench.py [--service EXE] --slow-commands [--runs N]
  instead, with a usbmuxd that takes connections and never answers (the controller's tick slow), one
  program's 64 connections each send a set_settings and read its reply while other programs ask for the
  status: how many commands were answered, and how many connections were closed with a command unanswered
       bench/pipe/pipe_bench.py [--service EXE] --loop-beside [--loop-alone] [--runs N] [--for S]
  instead, one program holds 64 connections asking for today's history (15 MB) and reading nothing,
  opening another whenever the service closes one (not with --loop-alone), and another program of the same
  user opens and closes the pipe in a tight loop; a third program asks for the status every second: how
  many of its requests were closed without a reply, and how long each took until answered
       bench/pipe/pipe_bench.py [--service EXE] --alike [--runs N] [--for S]
  instead, four programs of 16 connections each, a hello every 0.3 s on each, replies read and reopened
  when closed, beside a tray's subscription and without it, the same asking every 1.5 s beside the tray,
  and four of 20 that open, ask three times and close; a fifth program asks for the status every second:
  its slowest answer, the sessions closed by the service, the hellos closed without a line, and the log's
  warnings that the pipe serves its limit
       bench/pipe/pipe_bench.py [--service EXE] --leave KIND [--heed] [--processes N+M] [--runs N] [--for S]
  instead, one user's programs hold every place, each connection busy, reading every reply and reopened
  when closed, and another program asks for the status every second, each request taking the place of
  one of those sessions: how long each took, and how many of the load's requests were closed without a
  line. KIND history: one process's 55 connections and 9 more processes' one each (--processes), today's
  history of 15 MB asked with two requests kept sent; diagnostics: the same with a day's diagnostics; status or
  set_settings: one process's 64, each sending its next request once it has read the reply to the last;
  status2: the same with two kept sent. With --heed none more once told that a request was not carried
  out.
"""
import argparse
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build/windows")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"


def rss_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pid_of(*parts):
    """The process whose command line holds every one of `parts` (a copy of the program of this run alone)."""
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                line = f.read()
        except OSError:
            continue
        if all(p.encode() in line for p in parts):
            return int(d)
    return None


def wineserver_pid(prefix):
    st = os.stat(prefix)
    server_dir = f"server-{st.st_dev:x}-{st.st_ino:x}"
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{d}/cwd").endswith(server_dir):
                return int(d)
        except OSError:
            pass
    return None


class Sampler(threading.Thread):
    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids = pids
        self.peak = [0] * len(pids)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for i, pid in enumerate(self.pids):
                self.peak[i] = max(self.peak[i], rss_kib(pid))
            time.sleep(0.2)


def mib(kib):
    return f"{kib / 1024:.1f}"


# One program's busy connections: what pipe_flood sends on each.
BUSY = {
    "hello": ["--request", '{"cmd":"hello"}', "--every", "0.9"],
    "status": ["--request", '{"cmd":"status"}', "--repeat", "16", "--pipeline"],
    "subscribe": ["--request", '{"cmd":"subscribe"}'],
    "diagnostics": ["--request", '{"cmd":"diagnostics","range":"day"}', "--pipeline"],
    "history": ["--request", '{"cmd":"history"}', "--pipeline"],
}

# The request whose answer another program waits for meanwhile.
PROBES = {
    "status": '{"cmd":"status"}',
    "diagnostics": '{"cmd":"diagnostics","range":"day"}',
    "history": '{"cmd":"history"}',
}


def ask(pipe_exe, kind, env):
    """Another program's request (qv-pipe, its start under Wine included): how long until its answer came,
    as text, or "failed" when none came or it was not the answer asked for (an error)."""
    t = time.monotonic()
    r = subprocess.run([WINE, pipe_exe, PROBES[kind]], timeout=600, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    took = time.monotonic() - t
    ok = r.returncode == 0 and r.stdout.startswith(b'{"type":"%s"' % kind.encode())
    return f"{took:.1f}" if ok else "failed"


def flood_args(kind):
    if kind in BUSY:
        return BUSY[kind] + ["--read", "--reopen"]
    line = kind.endswith("+line")
    return ["--bytes", kind.removesuffix("+line")] + (["--line"] if line else [])


def cpu_seconds(pid):
    """User and system time of a process, all its threads, so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def settle(pid, limit=180):
    """Waits until the service has been idle for a second (under 2% of a core), `limit` s at most: sessions
    of the load before whose client has gone unnoticed (their read buffer full of pipelined requests) go on
    with their requests until a reply's write fails, and would hold places and turns in the next load."""
    deadline = time.monotonic() + limit
    before = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = cpu_seconds(pid)
        if now - before < 0.02:
            return
        before = now


def start_service(exe, pipe_exe, env, log):
    """quorvanta-service.exe --console, once its pipe answers."""
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    service = subprocess.Popen([WINE, exe, "--console"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 90
    while subprocess.run([WINE, pipe_exe, '{"cmd":"hello"}'], timeout=60, **quiet).returncode != 0:
        if time.monotonic() > deadline:
            raise SystemExit("the service's pipe did not answer")
        time.sleep(1)
    return service


def flood(clients, nbytes, line=False):
    return ("flood", ["--clients", str(clients), "--bytes", str(nbytes), "--hold", "600", "--open-for", "60"] +
            (["--line"] if line else []))


SILENT = ("pipe", ["--hold"])
SUBSCRIBER = ("pipe", ["--subscribe"])
HISTORY = ("pipe", ["--hold", '{"cmd":"history"}'])


def busy(kind, clients=64):
    """One program's connections kept busy as the busy loads do (pipelined, replies read, reopened)."""
    return ("flood", ["--clients", str(clients), "--hold", "600", "--open-for", "60"] + flood_args(kind))


BUSY_STOP_CASES = [
    ("64 pipelined diagnostics connections, bundles being built (15 MB day)", [busy("diagnostics")]),
    ("64 pipelined history connections (15 MB day)", [busy("history")]),
    ("both at once: those 64 diagnostics and 64 history connections", [busy("diagnostics"), busy("history")]),
]
# Who is connected when the stop comes (Ctrl+C of --console, or "service" for the Service Control Manager's
# stop): qv-pipe clients, and pipe_flood connections that hold until killed.
STOP_CASES = [(name, clients, "console") for name, clients in [
    ("no client", []),
    ("a silent client", [SILENT]),
    ("64 silent clients", [flood(64, 0)]),
    ("64 half lines of 1,000 bytes", [flood(64, 1000)]),
    ("64 clients answered, connections still open", [flood(64, 64, True)]),
    ("a subscriber", [SUBSCRIBER]),
    ("a client not reading its history reply (15 MB day)", [HISTORY]),
    ("all at once: the three above and 20 of each flood", [SILENT, SUBSCRIBER, HISTORY, flood(20, 0), flood(20, 1000),
                                                            flood(20, 64, True)]),
] + BUSY_STOP_CASES] + [(name, clients, "service") for name, clients in [
    ("no client", []),
    ("a client not reading its history reply (15 MB day)", [HISTORY]),
] + BUSY_STOP_CASES]
# How long the busy loads run before the stop, so that bundles and replies are well under way.
BUSY_FOR = 3


def write_today(prefix, megabytes):
    """A history day file of that size for today in the service's data folder."""
    sys.path.insert(0, os.path.join(ROOT, "bench", "history"))
    from history_wine import write_day
    health = os.path.join(prefix, "drive_c", "ProgramData", "Quorvanta", "health")
    os.makedirs(health, exist_ok=True)
    write_day(os.path.join(health, datetime.date.today().isoformat() + ".jsonl"), datetime.date.today(), megabytes)


def log_text(prefix):
    """All of the service's log files in its data folder, oldest first."""
    logs = os.path.join(prefix, "drive_c", "ProgramData", "Quorvanta", "logs")
    try:
        names = sorted(os.listdir(logs))
    except OSError:
        return ""
    return "".join(open(os.path.join(logs, n), encoding="utf-8", errors="replace").read() for n in names)


def logged_at(line):
    """The wall time a log line was written (its leading UTC stamp)."""
    stamp = line.split()[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()


def sc(env, *args):
    return subprocess.run([WINE, "sc", *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, timeout=60)


def sc_state(env):
    """The Quorvanta service's state and exit code, as sc query reports them."""
    out = sc(env, "query", "Quorvanta").stdout
    state = re.search(r"STATE\s*:\s*(\d+)", out)
    code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
    return (int(state.group(1)) if state else None, int(code.group(1)) if code else None)


def start_scm_service(exe, pipe_exe, env):
    """The service started by the Service Control Manager, once its pipe answers; its process id."""
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sc(env, "delete", "Quorvanta")
    path = subprocess.run([WINE, "winepath", "-w", exe], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60).stdout.strip()
    sc(env, "create", "Quorvanta", "binPath=", path)
    sc(env, "start", "Quorvanta")
    deadline = time.monotonic() + 90
    while subprocess.run([WINE, pipe_exe, '{"cmd":"hello"}'], timeout=60, **quiet).returncode != 0:
        if time.monotonic() > deadline:
            raise SystemExit("the service's pipe did not answer")
        time.sleep(1)
    return pid_of(os.path.basename(os.path.dirname(exe)), "quorvanta-service.exe")


def stop_times(exe, programs, env, prefix, log):
    """For each case a service of its own, the clients connected, then the stop (Ctrl+C, or the Service
    Control Manager's): how long until the process had ended, from the stop and from the log's "stopping",
    its exit code, and whether it warned of sessions that did not end or crashed."""
    write_today(prefix, 15)
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Keeps the prefix's session (and a service in it) up between the sc commands.
    keeper = subprocess.Popen([WINE, "cmd"], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    print(f"| connected at the stop | stop | service CPU in the {BUSY_FOR} s before (s) | ended after (s) | "
          'after "stopping" (s) | exit code | warned or crashed |', flush=True)
    print("|---|---|---|---|---|---|---|", flush=True)
    try:
        for name, clients, mode in STOP_CASES:
            logged = len(log_text(prefix))
            console_log = os.path.getsize(log.name)
            service = pid = None
            if mode == "console":
                service = start_service(exe, programs["pipe"], env, log)
            else:
                pid = start_scm_service(exe, programs["pipe"], env)
            held = []
            try:
                for program, argv in clients:
                    p = subprocess.Popen([WINE, programs[program], *argv], env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    held.append(p)
                    # Held: qv-pipe's first line, or pipe_flood's count of connections opened.
                    while program == "flood" and not p.stdout.readline().startswith("opened"):
                        pass
                    if program == "pipe":
                        p.stdout.readline()
                # Accepted after them all, so their sessions run by now.
                subprocess.run([WINE, programs["pipe"], '{"cmd":"hello"}'], timeout=120, **quiet)
                # The service's CPU time over the busy loads' last seconds before the stop: they are at work.
                busy_cpu = "-"
                if any("--read" in argv for _, argv in clients):
                    worker = pid or pid_of(os.path.basename(os.path.dirname(exe)), "quorvanta-service.exe")
                    before = cpu_seconds(worker)
                    time.sleep(BUSY_FOR)
                    busy_cpu = f"{cpu_seconds(worker) - before:.1f}"
                t = time.monotonic()
                if mode == "console":
                    service.send_signal(signal.SIGINT)
                    try:
                        service.wait(60)
                        took = f"{time.monotonic() - t:.1f}"
                    except subprocess.TimeoutExpired:
                        took = "still running after 60 s"
                        service.kill()
                        service.wait()
                    code = service.returncode
                else:
                    sc(env, "stop", "Quorvanta")
                    while pid and os.path.exists(f"/proc/{pid}") and time.monotonic() - t < 60:
                        time.sleep(0.05)
                    took = f"{time.monotonic() - t:.1f}" if pid and not os.path.exists(f"/proc/{pid}") else \
                        "still running after 60 s"
                    deadline = time.monotonic() + 30
                    while (state := sc_state(env))[0] != 1 and time.monotonic() < deadline:
                        time.sleep(0.3)
                    code = state[1] if state[0] == 1 else f"state {state[0]}"
                ended = time.time()
            finally:
                for p in held:
                    p.kill()
                    p.wait()
            text = log_text(prefix)[logged:]
            log.flush()
            with open(log.name, errors="replace") as f:
                f.seek(console_log)
                console = f.read()
            stopping = [line for line in text.splitlines() if "quorvanta-service stopping" in line]
            after = f"{ended - logged_at(stopping[-1]):.1f}" if stopping else "not logged"
            notes = [line.split(": ", 1)[-1] for line in text.splitlines()
                     if "did not end" in line or " ERROR " in line]
            notes += [line for line in console.splitlines() if "nhandled" in line or line.startswith("wine:")]
            notes = "; ".join(notes) or "no"
            print(f"| {name} | {mode} | {busy_cpu} | {took} | {after} | {code} | {notes} |", flush=True)
            if mode == "service":
                sc(env, "delete", "Quorvanta")
    finally:
        keeper.stdin.close()
        keeper.wait(30)


def filler_cpu(spec, exe, pipe_exe, env, prefix, log):
    """Subscribers that send filler: the CPU time of the service and of the Wine server until it is all read."""
    clients, nbytes = (int(v) for v in spec.split("x"))
    print("| subscribers x filler bytes | until read (s) | service CPU (s) | Wine server CPU (s) |", flush=True)
    print("|---|---|---|---|", flush=True)
    for fill in (0, nbytes):
        service = start_service(exe, pipe_exe, env, log)
        pid, server = pid_of(exe), wineserver_pid(prefix)
        before = (cpu_seconds(pid), cpu_seconds(server))
        t = time.monotonic()
        held = [subprocess.Popen([WINE, pipe_exe, "--hold", "--fill", str(fill), '{"cmd":"subscribe"}'], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                for _ in range(clients)]
        for p in held:
            p.stdout.readline()
        took = time.monotonic() - t
        after = (cpu_seconds(pid), cpu_seconds(server))
        print(f"| {clients} x {fill:,} | {took:.1f} | {after[0] - before[0]:.1f} | {after[1] - before[1]:.1f} |",
              flush=True)
        for p in held:
            p.kill()
            p.wait()
        service.send_signal(signal.SIGINT)
        service.wait(60)


def asked(pipe_exe, request, env, timeout=600):
    """Another program's request (qv-pipe): how long it took, and "ok", "closed" (the pipe closed before the
    reply) or "failed" (no pipe, or no answer in time)."""
    t = time.monotonic()
    try:
        r = subprocess.run([WINE, pipe_exe, request], timeout=timeout, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except subprocess.TimeoutExpired:
        return time.monotonic() - t, "failed: no answer in time"
    took = time.monotonic() - t
    if r.returncode == 0:
        return took, "ok"
    if b"closed before the reply" in r.stderr:
        return took, "closed"
    return took, "failed: " + (r.stderr.decode(errors="replace").strip() or f"exit {r.returncode}")


class SilentUsbmuxd(threading.Thread):
    """A usbmuxd on 127.0.0.1:27015 that takes every connection and never answers."""

    def __init__(self):
        super().__init__(daemon=True)
        import socket
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 27015))
        self.sock.listen(64)
        self.held = []

    def run(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return


def slow_commands(exe, programs, env, log, runs):
    """One program's 64 set_settings while the controller is slow, and other programs' status requests
    meanwhile, each of which takes the place of one of the 64."""
    usbmuxd = SilentUsbmuxd()
    usbmuxd.start()
    print("| run | pipe_flood: 64 connections, one set_settings each, replies read | status requests meanwhile "
          "(s) |", flush=True)
    print("|---|---|---|", flush=True)
    for run in range(1, runs + 1):
        service = start_service(exe, programs["pipe"], env, log)
        try:
            flood = subprocess.Popen([WINE, programs["flood"], "--clients", "64", "--hold", "20", "--read",
                                      "--request", '{"cmd":"set_settings","strict_dns":false}'], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
            flood.stdout.readline()
            probes = []
            for _ in range(5):
                took, how = asked(programs["pipe"], '{"cmd":"status"}', env)
                probes.append(f"{took:.1f}" + ("" if how == "ok" else f" {how}"))
            counts = flood.communicate(timeout=120)[0].strip().splitlines()[-1]
            print(f"| {run} | {counts} | {', '.join(probes)} |", flush=True)
        finally:
            service.send_signal(signal.SIGINT)
            service.wait(60)
    usbmuxd.sock.close()


def status_every_second(pipe_exe, env, seconds):
    """Another program's status request every second for `seconds`, each in a thread of its own: for each,
    how long until it was answered, "ok", "closed" or "failed: ...", and how often it was run again after
    giving up on a busy pipe (qv-pipe does after finding it busy 50 times; the time counts from its first
    start)."""
    results = []
    lock = threading.Lock()

    def probe():
        started = time.monotonic()
        again = 0
        while True:
            _, how = asked(pipe_exe, '{"cmd":"status"}', env, timeout=120)
            if "can't open the pipe" not in how or time.monotonic() - started > 120:
                break
            again += 1
        with lock:
            results.append((time.monotonic() - started, how, again))

    threads = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = threading.Thread(target=probe)
        t.start()
        threads.append(t)
        time.sleep(1)
    for t in threads:
        t.join()
    return results


def end_run(service, held):
    """Kills the clients still running and stops the service with Ctrl+C."""
    for p in held:
        if p.poll() is None:
            p.kill()
            p.wait()
    service.send_signal(signal.SIGINT)
    service.wait(60)


def probe_columns(results):
    """Requests, closed without a reply, other failures, median / max time, run again: as table columns."""
    times = sorted(took for took, _, _ in results)
    closed = sum(1 for _, how, _ in results if how == "closed")
    failures = sorted({how for _, how, _ in results if how.startswith("failed")})
    failed = f"{sum(1 for _, how, _ in results if how.startswith('failed'))} {'; '.join(failures)}".strip()
    again = sum(1 for _, _, n in results if n > 0)
    most = max(n for _, _, n in results)
    return (f"{len(results)} | {closed} | {failed} | {times[len(times) // 2]:.1f} / {times[-1]:.1f} | "
            f"{again} (at most {most} times)")


# What each connection of the --leave loads asks, and how many it keeps sent and unanswered.
LEAVE_LOADS = {
    "history": ('{"cmd":"history"}', 2),
    "diagnostics": ('{"cmd":"diagnostics","range":"day"}', 2),
    "status": ('{"cmd":"status"}', 1),
    "status2": ('{"cmd":"status"}', 2),
    "set_settings": ('{"cmd":"set_settings","strict_dns":false}', 1),
}


def leave_load(exe, programs, env, prefix, log, kind, heed, runs, seconds, processes="55+9"):
    """Another program's status request every second while one user's programs hold every place and each
    request takes the place of one of their sessions: for `history` (`diagnostics`), one process's 55
    connections and 9 more processes' one each, each asking for today's history (15 MB; a day's diagnostics
    with that history) with two requests kept sent; else one process's 64 connections each sending its next
    request once it has read the reply to the last (two kept sent for `status2`; with `heed`, none more once
    told a request was not carried out). Every connection reads its replies and is reopened when the service
    closes it. How long each status request took, and the load's counts."""
    request, outstanding = LEAVE_LOADS[kind]
    first, more = (int(n) for n in processes.split("+"))
    spread = [first] + [1] * more if kind in ("history", "diagnostics") else [64]
    if len(spread) > 1:
        write_today(prefix, 15)
    print(f"| run | status requests in {seconds:.0f} s | closed without a reply | other failures | "
          "took (s): median / max | run again after giving up | the load: closed by the service, requests "
          "closed without a line (of them sent after being told one was not carried out), connections closed "
          "inside a reply, requests the closed pipe did not take, refused |", flush=True)
    print("|---|---|---|---|---|---|---|", flush=True)
    for run in range(1, runs + 1):
        service = start_service(exe, programs["pipe"], env, log)
        held = []
        try:
            for clients in spread:
                p = subprocess.Popen([WINE, programs["flood"], "--clients", str(clients), "--hold", str(seconds + 5),
                                      "--request", request, "--outstanding", str(outstanding), "--reopen"] +
                                     (["--heed"] if heed else []), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                held.append(p)
                p.stdout.readline()
            # The load at work before the first request.
            time.sleep(3)
            results = status_every_second(programs["pipe"], env, seconds)
            totals = {}
            for p in held:
                for key, value in counts_of(p.communicate(timeout=120)[0].strip().splitlines()[-1]).items():
                    totals[key] = totals.get(key, 0) + value
            keys = ("closed_by_service", "unanswered", "unanswered_told", "mid_reply", "not_taken", "refused")
            load = ", ".join(f"{totals.get(k, 0)}" for k in keys)
            print(f"| {run} | {probe_columns(results)} | {load} |", flush=True)
        finally:
            end_run(service, held)


def loop_beside(exe, programs, env, prefix, log, runs, seconds, alone):
    """A program not reading 64 history replies (unless `alone`), another opening and closing the pipe in a
    loop, and a third's status request every second: those closed without a reply, and how long each took
    until answered (qv-pipe gives up when it finds the pipe busy 50 times; it is run again then, and the
    time counts from the first start)."""
    write_today(prefix, 15)
    print(f"| run | status requests in {seconds:.0f} s | closed without a reply | other failures | "
          "took (s): median / max | run again after giving up | the history program | the loop |", flush=True)
    print("|---|---|---|---|---|---|---|---|", flush=True)
    for run in range(1, runs + 1):
        service = start_service(exe, programs["pipe"], env, log)
        held = []
        try:
            holder_counts = "-"
            if not alone:
                holder = subprocess.Popen([WINE, programs["flood"], "--clients", "64", "--hold", str(seconds + 10),
                                           "--request", '{"cmd":"history"}', "--reopen"], env=env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, text=True)
                held.append(holder)
                holder.stdout.readline()
            looper = subprocess.Popen([WINE, programs["flood"], "--loop", "--hold", str(seconds + 5)], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      text=True)
            held.append(looper)
            time.sleep(2)
            results = status_every_second(programs["pipe"], env, seconds)
            loop_counts = looper.communicate(timeout=120)[0].strip()
            if not alone:
                holder_counts = held[0].communicate(timeout=120)[0].strip().splitlines()[-1]
            print(f"| {run} | {probe_columns(results)} | {holder_counts} | {loop_counts} |", flush=True)
        finally:
            end_run(service, held)


# Four programs holding alike: how many connections each keeps open, and what each connection does.
ALIKE_ROWS = [
    ("16 each, a hello every 0.3 s on each, beside a tray's subscription", 16, ["--every", "0.3"], True),
    ("16 each, a hello every 0.3 s on each, no tray", 16, ["--every", "0.3"], False),
    ("16 each, a hello every 1.5 s on each (sessions wait on their clients over 1 s), beside a tray's subscription",
     16, ["--every", "1.5"], True),
    ("20 each, a hello every 0.3 s, closed after three replies and opened again", 20,
     ["--every", "0.3", "--close", "3"], False),
]


def counts_of(line):
    """pipe_flood's last line as numbers by name."""
    return {k: float(v) if "." in v else int(v) for k, v in (f.split("=") for f in line.split() if "=" in f)}


def alike(exe, programs, env, prefix, log, runs, seconds):
    """Four programs (pipe_flood) of 16 connections each, a hello every 0.3 s on each, reading every reply
    and opening a connection again whenever the service closes one, beside a tray's one subscription
    (qv-pipe --subscribe, opened first) or without it; the same with a hello every 1.5 s beside the tray;
    and four of 20 that open, ask three times and close. Meanwhile another program asks for the status
    every second: its slowest answer, the sessions the service closed (per program), the hellos closed
    without a line, whether the tray kept its place, and how often the log says the pipe serves its
    limit."""
    print(f"| load | run | status requests in {seconds:.0f} s: closed or failed / median / max (s) | "
          "sessions closed by the service (per program) | hellos closed without a line (of them sent after being "
          "told one was not carried out) | replies | "
          "the tray | limit warnings |", flush=True)
    print("|---|---|---|---|---|---|---|---|", flush=True)
    for name, clients, kind, with_tray in ALIKE_ROWS:
        for run in range(1, runs + 1):
            logged = len(log_text(prefix))
            service = start_service(exe, programs["pipe"], env, log)
            held = []
            try:
                tray = None
                if with_tray:
                    tray = subprocess.Popen([WINE, programs["pipe"], "--subscribe"], env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                    held.append(tray)
                    tray.stdout.readline()
                argv = [WINE, programs["flood"], "--clients", str(clients), "--hold", str(seconds + 5), "--request",
                        '{"cmd":"hello"}', "--read", "--reopen"] + kind
                floods = [subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True) for _ in range(4)]
                held += floods
                for f in floods:
                    f.stdout.readline()
                results = status_every_second(programs["pipe"], env, seconds)
                counts = [counts_of(f.communicate(timeout=120)[0].strip().splitlines()[-1]) for f in floods]
                kept = "-" if tray is None else ("kept" if tray.poll() is None else "closed")
                times = sorted(took for took, _, _ in results)
                failed = sum(1 for _, how, _ in results if how != "ok")
                closed = [c["closed_by_service"] for c in counts]
                print(f"| {name} | {run} | {failed} / {times[len(times) // 2]:.1f} / {times[-1]:.1f} | "
                      f"{sum(closed)} ({', '.join(map(str, closed))}) | {sum(c['unanswered'] for c in counts)} "
                      f"({sum(c['unanswered_told'] for c in counts)}) | "
                      f"{sum(c['replies'] for c in counts):,} | {kept} | "
                      f"{log_text(prefix)[logged:].count('serving its limit')} |", flush=True)
            finally:
                end_run(service, held)


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="qv-pipe-bench-")
    prefix = os.path.join(work, "wineprefix")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d")
    for k in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    service = None
    try:
        exe = os.path.join(work, "quorvanta-service.exe")
        shutil.copy(args.service, exe)
        pipe_exe = os.path.join(BUILD, "testing/qv-pipe/qv-pipe.exe")
        flood_exe = os.path.join(BUILD, "bench/pipe/pipe_flood.exe")
        subprocess.run([WINE, "wineboot", "-i"], timeout=300, **quiet)
        subprocess.run([WINESERVER, "-w"], timeout=300, **quiet)
        subprocess.run([WINESERVER, "-p"], timeout=60, **quiet)
        subprocess.run([WINE, "cmd", "/c", "exit"], timeout=120, **quiet)
        log = open(os.path.join(work, "service.log"), "w")
        print(f"service {args.service}", flush=True)
        if args.stops:
            stop_times(exe, {"pipe": pipe_exe, "flood": flood_exe}, env, prefix, log)
            return
        if args.filler:
            filler_cpu(args.filler, exe, pipe_exe, env, prefix, log)
            return
        programs = {"pipe": pipe_exe, "flood": flood_exe}
        if args.slow_commands:
            slow_commands(exe, programs, env, log, args.runs)
            return
        if args.loop_beside:
            loop_beside(exe, programs, env, prefix, log, args.runs, args.seconds, args.loop_alone)
            return
        if args.alike:
            alike(exe, programs, env, prefix, log, args.runs, args.seconds)
            return
        if args.leave:
            leave_load(exe, programs, env, prefix, log, args.leave, args.heed, args.runs, args.seconds, args.processes)
            return
        if args.day_mb:
            write_today(prefix, args.day_mb)
        service = start_service(exe, pipe_exe, env, log)
        pid = pid_of(exe)
        server = wineserver_pid(prefix)
        print(f"pid {pid}, wineserver pid {server}", flush=True)
        print("| load | service RSS before / peak / after (MiB) | Wine server RSS before / peak / after (MiB) |"
              f" pipe_flood | a {args.probe} request meanwhile (s) |", flush=True)
        print("|---|---|---|---|---|", flush=True)
        for load in args.load:
            clients, rest = load.split("x")
            time.sleep(2)
            settle(pid)
            # The same request alone first, for comparison (not with the status probe of the older tables).
            alone = f"alone {ask(pipe_exe, args.probe, env)}; " if args.probe != "status" else ""
            before = (rss_kib(pid), rss_kib(server))
            sampler = Sampler([pid, server])
            sampler.start()
            argv = [WINE, flood_exe, "--clients", clients, "--hold", str(args.hold), "--open-for",
                    str(args.open_for)] + flood_args(rest)
            flood = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            # While the flood runs, another program asks now and then: how long its answer takes.
            waits = []
            while flood.poll() is None:
                waits.append(ask(pipe_exe, args.probe, env))
                time.sleep(2)
            out, err = flood.communicate()
            r = subprocess.CompletedProcess(argv, flood.returncode, out, err)
            counts = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else f"exit {r.returncode} {r.stderr}"
            time.sleep(5)
            sampler.done.set()
            sampler.join()
            after = (rss_kib(pid), rss_kib(server))
            print(f"| {load} | {mib(before[0])} / {mib(sampler.peak[0])} / {mib(after[0])} | "
                  f"{mib(before[1])} / {mib(sampler.peak[1])} / {mib(after[1])} | {counts} | "
                  f"{alone}{' '.join(waits)} |", flush=True)
        print(f"service peak (VmHWM): {mib(rss_kib(pid, 'VmHWM'))} MiB", flush=True)
    finally:
        if service and service.poll() is not None:
            print(f"the service ended early (exit {service.returncode}); its last lines:", flush=True)
            with open(os.path.join(work, "service.log"), errors="replace") as f:
                print("".join(f.readlines()[-20:]), flush=True)
        if service and service.poll() is None:
            service.send_signal(signal.SIGINT)
            try:
                service.wait(30)
            except subprocess.TimeoutExpired:
                service.kill()
        subprocess.run([WINESERVER, "-k"], env=env, capture_output=True, timeout=60)
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--service", default=os.path.join(BUILD, "qv-service/quorvanta-service.exe"))
    p.add_argument("--load", action="append")
    p.add_argument("--hold", type=float, default=20)
    p.add_argument("--open-for", type=float, default=120)
    p.add_argument("--stops", action="store_true", help="instead of the loads, time Ctrl+C with each kind of client")
    p.add_argument("--filler", metavar="CLIENTSxBYTES",
                   help="instead of the loads, the CPU time that subscribers sending filler cost")
    p.add_argument("--probe", choices=sorted(PROBES), default="status",
                   help="the request another program times while each load runs")
    p.add_argument("--day-mb", type=float, default=0, help="a history day of that size for today")
    p.add_argument("--slow-commands", action="store_true",
                   help="instead of the loads, commands of a program whose sessions make room, the controller slow")
    p.add_argument("--loop-beside", action="store_true",
                   help="instead of the loads, status requests beside a program not reading and a tight open loop")
    p.add_argument("--loop-alone", action="store_true", help="--loop-beside without the program not reading")
    p.add_argument("--alike", action="store_true",
                   help="instead of the loads, four programs holding alike beside a tray, status requests meanwhile")
    p.add_argument("--leave", choices=sorted(LEAVE_LOADS),
                   help="instead of the loads, status requests that make one user's busy sessions leave")
    p.add_argument("--heed", action="store_true", help="--leave's clients send nothing more once refused")
    p.add_argument("--processes", default="55+9", metavar="N+M",
                   help="--leave history or diagnostics: one process's N connections and M processes' one each")
    p.add_argument("--runs", type=int, default=1, help="runs of --slow-commands, --loop-beside, --alike or --leave")
    p.add_argument("--for", dest="seconds", type=float, default=30,
                   help="how long --loop-beside, --alike or --leave asks")
    p.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.load = args.load or ["3000x0", "4000x65536", "1000x1000", "64xhello", "64xstatus", "64xsubscribe"]
    args.service = os.path.abspath(args.service)
    if args.inside:
        inside(args)
        return
    # A network namespace of its own: the service's usbmuxd address and the Wine server's sockets stay
    # inside it.
    argv = [sys.executable, os.path.abspath(__file__), "--inside", "--service", args.service, "--hold",
            str(args.hold), "--open-for", str(args.open_for), "--probe", args.probe, "--day-mb", str(args.day_mb)] + \
        (["--stops"] if args.stops else []) + \
        (["--filler", args.filler] if args.filler else []) + \
        (["--slow-commands"] if args.slow_commands else []) + \
        (["--loop-beside"] if args.loop_beside else []) + \
        (["--loop-alone"] if args.loop_alone else []) + \
        (["--alike"] if args.alike else []) + \
        (["--leave", args.leave] if args.leave else []) + \
        (["--heed"] if args.heed else []) + \
        ["--processes", args.processes] + \
        ["--runs", str(args.runs), "--for", str(args.seconds)]
    for load in args.load:
        argv += ["--load", load]
    sys.exit(subprocess.run(["unshare", "--net", "--"] + argv).returncode)


if __name__ == "__main__":
    main()
