#!/usr/bin/env bash
# Where one transfer's CPU goes, thread by thread, on the peer's path (guest namespace -> TUN -> engine ->
# SOCKS5 server -> veth -> iperf3), everything pinned to CPUS as peer-compare.sh pins it: each thread's
# CPU time, its wait for a CPU on the run queue (schedstat) and its context switches over the middle of
# one iperf3 transfer, and how the CPUS themselves spent that time (user, system, softirq, idle).
# Runs in private namespaces of its own, so it does not collide with another peer-compare.sh.
# Usage (root): thread-profile.sh ENGINE DIRECTION [SECONDS]
#   ENGINE: hev (the peer) or the path of a tun-harness build; DIRECTION: up | down, or upN | downN for N
#   streams (up10, down32, ...)
# Env: PEER_DIR (default ../shared/bench-peer beside the repository), CPUS (default 4,5; "all": unpinned,
# as a PC runs it, with the CPU figures over every core), MTU (default 1500), RATE (iperf3's
# -b: a fixed rate per stream, so that CPU figures compare at equal work); PERF=FILE
# records a `perf` profile of the CPUS over the same window (PERF_ARGS: more options, e.g. -g).
set -u
if [ -z "${QV_PROFILE_INNER:-}" ]; then
  exec env QV_PROFILE_INNER=1 unshare -m -n -p -f --mount-proc bash "$0" "$@"
fi
mount -t tmpfs none /run/netns 2>/dev/null || { mkdir -p /run/netns && mount -t tmpfs none /run/netns; }
ip link set lo up
ENGINE=$1; DIR=$2; T=${3:-8}; MTU=${MTU:-1500}; cpus=${CPUS:-4,5}
pin=(taskset -c "$cpus")
if [ "$cpus" = all ]; then pin=(); cpus=0-$(($(nproc --all) - 1)); fi
peer=${PEER_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/../shared/bench-peer}
H=$peer/hev; C=$(mktemp -d)
G=qvb-guest; S=qvb-sink
ip netns add $G; ip netns add $S
ip link add qvb-vr type veth peer name qvb-vs; ip link set qvb-vs netns $S
ip addr add 198.19.0.1/30 dev qvb-vr; ip link set qvb-vr up
ip -n $S addr add 198.19.0.2/30 dev qvb-vs; ip -n $S link set qvb-vs up; ip -n $S link set lo up
"${pin[@]}" ip netns exec $S iperf3 -s -B 198.19.0.2 -D >/dev/null 2>&1
cat >$C/srv.yml <<Y
main:
  workers: 4
  port: 1080
  listen-address: '127.0.0.1'
  listen-ipv6-only: false
  bind-address: ''
  bind-address-v4: ''
  bind-address-v6: ''
  bind-interface: ''
  domain-address-type: unspec
  mark: 0
Y
"${pin[@]}" "$H/srv/bin/hev-socks5-server" $C/srv.yml >$C/srv.log 2>&1 &
sleep 0.5
if [ "$ENGINE" = hev ]; then
  cat >$C/tun.yml <<Y
tunnel:
  name: qvb0
  mtu: $MTU
  multi-queue: false
  ipv4: 198.18.0.1
socks5:
  port: 1080
  address: 127.0.0.1
  udp: 'udp'
Y
  "${pin[@]}" "$H/tun/bin/hev-socks5-tunnel" $C/tun.yml >$C/tun.log 2>&1 &
  epid=$!
else
  ip tuntap add dev qvb0 mode tun; ip link set qvb0 mtu "$MTU"
  "${pin[@]}" "$ENGINE" --engine --socks 127.0.0.1:1080 --attach qvb0 --mtu "$MTU" >$C/qv.log 2>&1 &
  epid=$!
fi
for _ in $(seq 50); do ip link show qvb0 >/dev/null 2>&1 && break; sleep 0.1; done
sleep 0.3
ip link set qvb0 netns $G
ip -n $G addr add 198.18.0.1/15 dev qvb0; ip -n $G link set qvb0 mtu "$MTU"; ip -n $G link set qvb0 up
ip -n $G link set lo up; ip -n $G route add default dev qvb0
sleep 0.3
case "$DIR" in
  up) args="" ;; down) args="-R" ;; up[0-9]*) args="-P ${DIR#up}" ;; down[0-9]*) args="-R -P ${DIR#down}" ;;
  *) echo "direction: up | down | upN | downN" >&2; exit 2 ;;
esac
[ -n "${RATE:-}" ] && args="$args -b $RATE"
"${pin[@]}" ip netns exec $G iperf3 -c 198.19.0.2 -t "$T" -J $args >$C/iperf.json 2>/dev/null &
ipid=$!
python3 - "$T" "$cpus" "$C/iperf.json" "$ipid" "${#pin[@]}" "$epid" <<'PY'
import glob, json, os, sys, time
T, cpus, result, ipid = float(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
pinned, engine_pid = sys.argv[5] != '0', sys.argv[6]
tck = os.sysconf('SC_CLK_TCK')
def cpu_list(s):
    out = set()
    for part in s.split(','):
        a, _, b = part.partition('-')
        out.update(range(int(a), int(b or a) + 1))
    return out
mine = cpu_list(cpus)
def snap():
    tasks = {}
    for d in glob.glob('/proc/[0-9]*/task/[0-9]*'):
        try:
            pid = d.split('/')[2]
            stat = open(d + '/stat').read()
            comm = stat[stat.index('(') + 1:stat.rindex(')')]
            f = stat[stat.rindex(')') + 2:].split()
            pcomm = open(f'/proc/{pid}/comm').read().strip()
            if pcomm == 'iperf3':  # the server behind the SOCKS5 server, or the client in the guest
                pcomm += ' far' if '-s' in open(f'/proc/{pid}/cmdline').read().split('\0') else ' guest'
            run, wait, _ = (int(x) for x in open(d + '/schedstat').read().split())
            st = dict(l.split(':', 1) for l in open(d + '/status').read().splitlines() if ':' in l)
            io = dict(l.split(': ', 1) for l in open(d + '/io').read().splitlines())
            tasks[d] = dict(pid=pid, proc=pcomm, comm=comm, run=run, wait=wait,
                            vol=int(st['voluntary_ctxt_switches']), invol=int(st['nonvoluntary_ctxt_switches']),
                            **{k: int(io[k]) for k in ('syscr', 'syscw', 'rchar', 'wchar')})
        except (OSError, ValueError, KeyError):
            pass
    cpu = {}
    for l in open('/proc/stat'):
        p = l.split()
        if p[0].startswith('cpu') and p[0] != 'cpu' and int(p[0][3:]) in mine:
            cpu[p[0]] = [int(x) for x in p[1:9]]
    return time.monotonic(), tasks, cpu
time.sleep(1.5)
t0, a, ca = snap()
perf = None
if os.environ.get('PERF'):  # a profile of the CPUS over the same window
    import subprocess
    # Pinned: the CPUS, whatever runs there; unpinned: the engine's process alone.
    where = ['-C', cpus] if pinned else ['-p', engine_pid]
    perf = subprocess.Popen(['perf', 'record', '-q'] + where + ['-o', os.environ['PERF']] +
                            os.environ.get('PERF_ARGS', '').split() + ['--', 'sleep', str(max(1.0, T - 3.0))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(max(1.0, T - 3.0))
t1, b, cb = snap()
if perf: perf.wait()
dt = t1 - t0
rows = []
for k, v in b.items():
    if k not in a: continue
    u = a[k]
    run = (v['run'] - u['run']) / 1e9 / dt
    if run < 0.005: continue
    dd = {k: v[k] - u[k] for k in ('syscr', 'syscw', 'rchar', 'wchar')}
    rows.append((run, v['proc'], v['comm'], (v['wait'] - u['wait']) / 1e9 / dt,
                 (v['vol'] - u['vol']) / dt, (v['invol'] - u['invol']) / dt,
                 dd['syscr'] / dt, dd['rchar'] / max(1, dd['syscr']), dd['syscw'] / dt, dd['wchar'] / max(1, dd['syscw'])))
rows.sort(reverse=True)
# reads/s and writes/s count the read- and write-like system calls (recv, send, ...), with their mean size
print(f"{'process':16s} {'thread':16s} {'cpu%':>6s} {'wait%':>6s} {'vol/s':>7s} {'invol/s':>7s}"
      f" {'reads/s':>8s} {'B/read':>7s} {'writes/s':>8s} {'B/write':>7s}")
for run, proc, comm, wait, vol, invol, rs, rb, ws, wb in rows:
    print(f"{proc[:16]:16s} {comm[:16]:16s} {run*100:6.1f} {wait*100:6.1f} {vol:7.0f} {invol:7.0f}"
          f" {rs:8.0f} {rb:7.0f} {ws:8.0f} {wb:7.0f}")
print(f"{'sum':33s} {sum(r[0] for r in rows)*100:6.1f} {sum(r[3] for r in rows)*100:6.1f} "
      f"{sum(r[4] for r in rows):7.0f} {sum(r[5] for r in rows):7.0f}")
names = ['user', 'nice', 'system', 'idle', 'iowait', 'irq', 'softirq', 'steal']
for c in sorted(cb):
    d = [(x - y) / tck / dt * 100 for x, y in zip(cb[c], ca[c])]
    print(c, ' '.join(f"{n}={v:.0f}%" for n, v in zip(names, d) if n in ('user', 'system', 'idle', 'softirq', 'steal')))
while os.path.exists(f'/proc/{ipid}'):
    time.sleep(0.1)
try:
    d = json.load(open(result)); e = d.get('end', {}); s = e.get('sum_received') or e.get('sum', {})
    print(f"throughput {s.get('bits_per_second', 0) / 1e9:.2f} Gbit/s over {T:.0f} s")
except Exception as ex:
    print('throughput: n/a', ex)
PY
[ -s "$C/qv.log" ] && grep -v '^ready' "$C/qv.log" | tail -n 5
rm -rf "$C"
# This shell is the private pid namespace's first process: when it ends, every process started here ends.
