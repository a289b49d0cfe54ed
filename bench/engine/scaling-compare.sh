#!/usr/bin/env bash
# How speed and CPU grow with the number of streams, unpinned as a PC runs the engine: the peer engine and
# one or more builds of ours (tun-harness) alternated ROUNDS times (default 3; every other round in the
# opposite order) in one sitting through the peer's path script with SET=scaling (what
# ../shared/bench-peer/scaling.sh runs for one build): streams 1/4/10/32 each way at full rate with the
# engine's CPU seconds per GB over each transfer, and a fixed 500 Mbit/s at 1 and 10 streams each way with
# the engine's CPU in percent of one core. Prints medians (min-max), the ratios to the peer and each
# build's 32-stream / 1-stream ratio.
# Usage (root): scaling-compare.sh LABEL=TUN-HARNESS [LABEL=TUN-HARNESS ...]
# Env: PEER_DIR (default ../shared/bench-peer beside the repository), ROUNDS, SECS (default 4). The path
# script's namespaces and SOCKS5 port are fixed: run one at a time.
set -u
peer=${PEER_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/../shared/bench-peer}
rounds=${ROUNDS:-3}; secs=${SECS:-4}
rows=$(mktemp); trap 'rm -f "$rows"' EXIT
# Every other round runs the engines in the opposite order, so that no build always follows the same one.
entries=(peer "$@")
for r in $(seq "$rounds"); do
  order=("${entries[@]}")
  if ((r % 2 == 0)); then order=(); for ((k = ${#entries[@]} - 1; k >= 0; k--)); do order+=("${entries[k]}"); done; fi
  for spec in "${order[@]}"; do
    if [ "$spec" = peer ]; then
      SET=scaling bash "$peer/engine-path.sh" hev "$secs" | tail -n 1 | sed 's/^hev /peer /' | tee -a "$rows"
      continue
    fi
    label=${spec%%=*}; bin=${spec#*=}
    QV_ENGINE_CMD="$bin --engine --socks 127.0.0.1:1080 --attach qvb0 --mtu 1500" \
      SET=scaling bash "$peer/engine-path.sh" qv "$secs" | tail -n 1 | sed "s/^qv /$label /" | tee -a "$rows"
  done
done
python3 - "$rows" "$secs" "$(getconf CLK_TCK)" <<'PY'
import statistics, sys
rows, secs, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
data, order = {}, []
for line in open(rows):
    parts = line.split()
    if not parts or '=' in parts[0]: continue
    kv = dict(p.split('=', 1) for p in parts[1:] if '=' in p)
    out = {}
    for k, v in kv.items():
        if k.startswith('cpu_') or k == 'peakRSS': continue
        try: g = float(v)
        except ValueError: continue
        ticks = float(kv.get('cpu_' + k, 'nan'))
        out[k] = g
        if k.startswith('fixed_'):
            out['core%_' + k[6:]] = 100 * ticks / hz / secs
        else:
            gb = g * secs / 8
            out['cpuGB_' + k] = (ticks / hz) / gb if gb > 0 else float('nan')
    if parts[0] not in data: order.append(parts[0])
    data.setdefault(parts[0], []).append(out)
full = [f'{d}{p}' for d in ('down', 'up') for p in (1, 4, 10, 32)]
groups = [('Gbit/s', full), ('CPU s/GB', ['cpuGB_' + k for k in full]),
          ('% of a core at 500 Mbit/s', [f'core%_{d}{p}' for d in ('down', 'up') for p in (1, 10)])]
def vals(e, k): return [d[k] for d in data[e] if k in d and d[k] == d[k]]
def med(e, k):
    v = vals(e, k)
    return statistics.median(v) if v else float('nan')
for title, keys in groups:
    print(f'-- {title}: median (min-max)')
    for e in order:
        print(f'{e:8s}', '  '.join(f"{k.split('_')[-1]}={med(e, k):.2f} ({min(vals(e, k), default=float('nan')):.2f}-"
                                    f"{max(vals(e, k), default=float('nan')):.2f})" for k in keys))
if 'peer' in data:
    print('-- ours / peer (medians): throughput; CPU s/GB; CPU at 500 Mbit/s')
    for e in order:
        if e == 'peer': continue
        for _, keys in groups:
            print(f'{e:8s}', '  '.join(f"{k.split('_')[-1]}={med(e, k) / med('peer', k):.2f}" for k in keys))
print('-- 32 streams / 1 stream (medians)')
for e in order:
    print(f'{e:8s}', f"down={med(e, 'down32') / med(e, 'down1'):.2f} up={med(e, 'up32') / med(e, 'up1'):.2f}")
PY
