#!/usr/bin/env python3
"""The controller's connect and teardown times on Linux: `qv-probe controller` with the Linux test
backend, the phone simulator and local servers in a network namespace (the set-up of the controller's
end-to-end tests, testing/qv-probe/controller_e2e_test.py). The phone is attached and detached N times;
each attach is timed to the "connected" status and each detach to the status that follows the teardown,
and each connect is split into steps by what the far side and the backend see. See README.md.

Usage (root): controller_bench.py [--probe PATH] [--cache DIR] [--attaches N]
"""
import argparse
import datetime
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "testing", "qv-probe"))
import controller_e2e_test as e2e  # noqa: E402

STEPS = [
    ("attach -> exit check reaches the far end", "device event, hello, session watch, two relays, SOCKS through the phone"),
    ("exit check (TLS, GET)", "the trace endpoint's handshake and answer"),
    ("exit check done -> backend created", "DNS decision, TUN device, addresses"),
    ("created -> started", "resolver on the device's address, resolv.conf, routes, engine"),
    ("started -> \"connected\" published", "session tasks, status publication, the status line"),
]


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def backend_times(log_path, offset):
    """(created, started) monotonic times from the backend's DEBUG records, in order."""
    created, started = [], []
    with open(log_path) as f:
        for line in f:
            if "qv_testing::linux_backend" not in line:
                continue
            stamp = datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            t = stamp.replace(tzinfo=datetime.timezone.utc).timestamp() - offset
            if " created in namespace " in line:
                created.append(t)
            elif line.rstrip().endswith(" started"):
                started.append(t)
    return created, started


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--probe", default=os.path.join(ROOT, "build", "linux", "testing", "qv-probe", "qv-probe"))
    p.add_argument("--cache", default=os.path.join(ROOT, "build", "linux", "phonesim-cache"))
    p.add_argument("--attaches", type=int, default=20)
    e2e.ARGS = args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root")

    workdir = tempfile.mkdtemp(prefix="qv-controller-bench-")
    ns = e2e.Netns()
    servers = e2e.Servers(ns, workdir)
    phone = {"serial": e2e.SERIAL, "device_id": 1, "hosts": servers.hosts(), "attached": False}
    sim = e2e.Sim(ns, {"phones": [phone]}, workdir)
    data = os.path.join(workdir, "data")
    os.makedirs(data)
    ctl = e2e.Controller(ns, sim, servers, data)
    offset = time.time() - time.monotonic()  # wall clock of the log records -> monotonic
    connect_times, teardown_times, attach_starts, connected_at = [], [], [], []
    try:
        ctl.wait_state(lambda s: e2e.state_name(s) == "no_phone", 20)
        for _ in range(args.attaches):
            t0 = time.monotonic()
            sim.control(cmd="attach", serial=e2e.SERIAL)
            ctl.wait_state(e2e.is_connected, 60)
            attach_starts.append(t0)
            connected_at.append(ctl.statuses[-1][0])
            connect_times.append(ctl.statuses[-1][0] - t0)
            time.sleep(0.5)
            t1 = time.monotonic()
            sim.control(cmd="detach", serial=e2e.SERIAL)
            ctl.wait_state(lambda s: e2e.state_name(s) == "no_phone", 30)
            teardown_times.append(ctl.statuses[-1][0] - t1)
            time.sleep(0.3)
    finally:
        ctl.shutdown()
        sim.stop()
        servers.close()
        ns.delete()
    created, started = backend_times(os.path.join(data, "stderr.log"), offset)
    shutil.rmtree(workdir, ignore_errors=True)

    ms = lambda v: v * 1000  # noqa: E731
    print("attach -> connected:  p50 %.0f ms, p95 %.0f ms, max %.0f ms (%d attaches)" % (
        ms(percentile(connect_times, 50)), ms(percentile(connect_times, 95)), ms(max(connect_times)),
        len(connect_times)))
    print("detach -> torn down:  p50 %.0f ms, p95 %.0f ms, max %.0f ms" % (
        ms(percentile(teardown_times, 50)), ms(percentile(teardown_times, 95)), ms(max(teardown_times))))
    # The first exit check, backend creation and start after each attach.
    steps = [[] for _ in STEPS]
    for i, t0 in enumerate(attach_starts):
        end = connected_at[i]
        exit_check = next((t for t in servers.trace_times if t0 <= t[0] <= end), None)
        c = next((t for t in created if t0 <= t <= end), None)
        s = next((t for t in started if t0 <= t <= end), None)
        if not (exit_check and c and s):
            continue
        marks = [t0, exit_check[0], exit_check[1], c, s, end]
        for k in range(len(STEPS)):
            steps[k].append(marks[k + 1] - marks[k])
    if steps[0]:
        total = sum(statistics.median(v) for v in steps)
        print("steps (median over %d attaches; share of their sum):" % len(steps[0]))
        for (name, what), values in zip(STEPS, steps):
            med = statistics.median(values)
            print("  %-42s %6.1f ms  %3.0f%%   %s" % (name, ms(med), 100 * med / total, what))


if __name__ == "__main__":
    main()
