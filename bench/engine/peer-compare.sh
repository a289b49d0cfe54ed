#!/usr/bin/env bash
# Our packet engine (one or more builds of tun-harness) side by side with the peer engine in one sitting,
# through the peer's own path script (guest namespace -> TUN -> engine -> SOCKS5 server -> veth -> iperf3):
# the engines alternated ROUNDS times (default 3), each run pinned to CPUS (default 4,5). Besides the
# throughput and peak RSS the path script prints, a sampler reads each engine process's CPU time from
# /proc, giving CPU seconds per gigabyte over the run's four transfers.
# Usage (root): peer-compare.sh LABEL=TUN-HARNESS [LABEL=TUN-HARNESS ...]
# Env: PEER_DIR (default ../shared/bench-peer beside the repository), ROUNDS, SECS (default 5), CPUS,
# KERNEL=1 adds the ceiling.
set -u
peer=${PEER_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/../shared/bench-peer}
rounds=${ROUNDS:-3}; secs=${SECS:-5}; cpus=${CPUS:-4,5}
out=$(mktemp -d)
sample() { # $1 = pgrep pattern; writes the process's last CPU ticks to $out/cpu until it ends
  local pid=
  for _ in $(seq 100); do pid=$(pgrep -f "$1" | head -n1); [ -n "$pid" ] && break; sleep 0.1; done
  [ -z "$pid" ] && return
  local t=0
  while [ -r /proc/$pid/stat ]; do
    t=$(awk '{sub(/.*\) /, ""); print $12 + $13}' /proc/$pid/stat 2>/dev/null || echo "$t"); sleep 0.2
  done
  echo "$t" >"$out/cpu"
}
run() { # $1 label, $2 engine, $3 pgrep pattern
  rm -f "$out/cpu"
  [ -n "$3" ] && { sample "$3" & }
  local line; line=$(taskset -c "$cpus" bash "$peer/engine-path.sh" "$2" "$secs" | tail -n1)
  wait
  local cpu; cpu=$(cat "$out/cpu" 2>/dev/null || echo 0)
  echo "$1 ${line#* } cpu_ticks=$cpu" | tee -a "$out/rows"
}
for r in $(seq "$rounds"); do
  [ "${KERNEL:-0}" = 1 ] && run kernel kernel ""
  run peer hev 'hev-socks5-tunnel '
  for spec in "$@"; do
    label=${spec%%=*}; bin=${spec#*=}
    QV_ENGINE_CMD="$bin --engine --socks 127.0.0.1:1080 --attach qvb0 --mtu 1500" run "$label" qv "$bin --engine"
  done
done
python3 - "$out/rows" "$secs" "$(getconf CLK_TCK)" <<'PY'
import re, statistics, sys
secs, tck = float(sys.argv[2]), float(sys.argv[3])
rows, order = {}, []
for line in open(sys.argv[1]):
    label, rest = line.split(' ', 1)
    if label not in rows: order.append(label)
    d = {k: float(v) for k, v in re.findall(r'(up1|down1|up10|down10)=([\d.]+)', rest)}
    m = re.search(r'peakRSS=(\d+)kB', rest); d['rss'] = int(m.group(1)) / 1024 if m else float('nan')
    m = re.search(r'cpu_ticks=([\d.]+)', rest); cpu = float(m.group(1)) / tck if m else 0
    gb = sum(d.get(k, 0) for k in ('up1', 'down1', 'up10', 'down10')) * secs / 8
    d['cpu/GB'] = cpu / gb if gb and cpu else float('nan')
    rows.setdefault(label, []).append(d)
keys = ['up1', 'down1', 'up10', 'down10', 'cpu/GB', 'rss']
def fmt(vals):
    vals = [v for v in vals if v == v]
    if not vals: return 'n/a'
    return f"{statistics.median(vals):.2f} ({min(vals):.2f}-{max(vals):.2f})"
print("medians (min-max); Gbit/s, CPU s per GB over the four transfers, peak RSS MiB")
for l in order:
    print(f"{l:8s} " + "  ".join(f"{k}={fmt([d.get(k, float('nan')) for d in rows[l]])}" for k in keys))
if 'peer' in rows:
    med = lambda l, k: statistics.median([d[k] for d in rows[l] if k in d and d[k] == d[k]] or [float('nan')])
    for l in order:
        if l in ('peer', 'kernel'): continue
        print(f"{l}/peer " + "  ".join(f"{k}={med(l, k) / med('peer', k):.2f}" for k in keys))
PY
rm -rf "$out"
