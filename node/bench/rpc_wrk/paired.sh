#!/usr/bin/env bash
# GET /status and GET /account/{address} from many forwarded addresses, the
# API's work budget on and lifted, alternating in one run against one
# rpc_serve (which serves the same state with the budget on port P and
# lifted on P + 1). The node runs on NODE_CPUS, wrk on WRK_CPUS.
#
#   node/bench/rpc_wrk/paired.sh [build/release]
#   NODE_CPUS=6,7 WRK_CPUS=2-5 ROUNDS=3 SECONDS_EACH=8 PORT=18645 node/bench/rpc_wrk/paired.sh
#
# Prints one line a run (answers a second, p50, p99, the budget's processor
# time paid per answer, answers that were not 200) and, per route, the
# median rate of each side and their ratio.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=${1:-build/release}
node_cpus=${NODE_CPUS:-6,7}
wrk_cpus=${WRK_CPUS:-2-5}
rounds=${ROUNDS:-3}
each=${SECONDS_EACH:-8}
port=${PORT:-18645}
work=$(mktemp -d /tmp/qvl-rpc-paired-XXXXXX)
serve_pid=
stop() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT

taskset -c "$node_cpus" "$tree/node/bench/rpc_serve" --budget both --addresses "$work/addrs.txt" --port "$port" \
  >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 600); do
  grep -q ready "$work/serve.out" 2>/dev/null && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve.err" >&2; exit 1; }
  sleep 0.5
done
grep -q ready "$work/serve.out" || { echo "rpc_serve did not start" >&2; exit 1; }
echo "load at the start: $(uptime)"

paid() {  # the budget's total so far: on, or lifted
  if [ "$1" = on ]; then tail -n 1 "$work/serve.err" | sed -n 's/.*paid \([0-9]*\) µs.*/\1/p'
  else tail -n 1 "$work/serve.err" | sed -n 's/.*lifted: \([0-9]*\) µs.*/\1/p'; fi
}

one() {  # route, port, side -> "rate p50 p99 µs-paid-per-answer non2xx"
  local args
  if [ "$1" = status ]; then args=(-s "$here/spread.lua" "http://127.0.0.1:$2/status")
  else args=(-s "$here/account.lua" "http://127.0.0.1:$2"); fi
  local out before after n
  before=$(paid "$3")
  out=$(ACCOUNTS_FILE="$work/addrs.txt" taskset -c "$wrk_cpus" wrk -t4 -c64 -d"${each}s" --latency "${args[@]}")
  sleep 1.2  # the next line of the server's
  after=$(paid "$3")
  n=$(echo "$out" | awk '/requests in/ {print $1}')
  echo "$(echo "$out" | awk '/Requests\/sec/ {print $2}') $(echo "$out" | awk '$1 == "50%" {print $2}')" \
    "$(echo "$out" | awk '$1 == "99%" {print $2}') $(awk -v a="$before" -v b="$after" -v n="$n" 'BEGIN {printf "%.1fus", (b - a) / n}')" \
    "$(echo "$out" | awk '/Non-2xx/ {print $NF}')"
}

: >"$work/runs"
for r in $(seq "$rounds"); do
  for route in status account; do
    # Each round starts with the other side, so that neither always goes first.
    if [ $((r % 2)) = 1 ]; then sides="on lifted"; else sides="lifted on"; fi
    for side in $sides; do
      p=$port
      [ "$side" = lifted ] && p=$((port + 1))
      got=$(one "$route" "$p" "$side")
      echo "round $r $route budget $side: $got" | tee -a "$work/runs"
    done
  done
done
echo "load at the end: $(uptime)"
for route in status account; do
  on=$(awk -v r="$route" '$3 == r && $5 == "on:" {print $6}' "$work/runs" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  off=$(awk -v r="$route" '$3 == r && $5 == "lifted:" {print $6}' "$work/runs" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "$route: median $on a second with the budget, $off lifted, ratio $(awk -v a="$on" -v b="$off" 'BEGIN {printf "%.2f", a / b}')"
done
