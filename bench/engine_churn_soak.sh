#!/usr/bin/env bash
# Memory of the engine's local HTTP proxy under connection churn: every request a new client
# connection and a new upstream connection (Direct, to an nginx origin on loopback), at full
# rate for a bounded time. Prints resident size and heap in use when idle, at the peak of
# the load, and a minute after the load stopped.
#
#   bench/engine_churn_soak.sh [ENGINE_PROXY_RUNNER]
#
# ENGINE_PROXY_RUNNER defaults to build/bench/vpn-stack/engine/engine_proxy_runner (a release
# build). SOAK_SECONDS sets the load (default 120), SOAK_SETTLE_SECONDS the wait after it
# (default 60). Every peer is started here, on 127.0.0.1, and stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runner=${1:-$root/build/bench/vpn-stack/engine/engine_proxy_runner}
seconds=${SOAK_SECONDS:-120}
settle=${SOAK_SETTLE_SECONDS:-60}
[[ -x $runner ]] || { echo "engine runner not found: $runner" >&2; exit 2; }
source "$root/bench/lib/peers.sh"
require_tools nginx wrk python3

bench_init engine-churn-soak

origin=$(free_port) engine=$(free_port)
mkdir -p "$dir/www"
head -c 1024 /dev/zero | tr '\0' s >"$dir/www/small"
start_origin "$origin" 2

# No name is resolved on this path; a dead resolver keeps anything from leaving loopback.
VPN_STACK_DNS_SERVERS=127.0.0.1:1 "$runner" --port "$engine" --direct >"$dir/engine.out" 2>"$dir/engine.err" &
engine_pid=$!
pids+=($engine_pid)
wait_port "$origin"
wait_port "$engine"

# One line "memory rss_kb=N heap_in_use=N" from the runner, as "RSS_KB HEAP_BYTES".
memory() {
  local before after
  before=$(grep -c '^memory ' "$dir/engine.out" || true)
  kill -USR1 "$engine_pid"
  for _ in $(seq 50); do
    after=$(grep -c '^memory ' "$dir/engine.out" || true)
    ((after > before)) && break
    sleep 0.1
  done
  grep '^memory ' "$dir/engine.out" | tail -1 | sed 's/.*rss_kb=\([0-9]*\) heap_in_use=\([0-9]*\)/\1 \2/'
}
mb() { python3 -c "print(f'{$1 / 1024:.1f}')"; }
heap_mb() { python3 -c "print(f'{$1 / 1048576:.1f}')"; }

read -r idle_rss idle_heap < <(memory)

cat >"$dir/absolute.lua" <<LUA
wrk.headers["Host"] = "127.0.0.1:$origin"
wrk.headers["Connection"] = "close"
request = function() return wrk.format("GET", "http://127.0.0.1:$origin/small") end
LUA
wrk -t2 -c64 -d"${seconds}s" --timeout 5s -s "$dir/absolute.lua" "http://127.0.0.1:$engine/" >"$dir/wrk.out" 2>&1 &
wrk_pid=$!
pids+=($wrk_pid)

peak_rss=0 peak_heap=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep 2
  read -r rss heap < <(memory)
  ((rss > peak_rss)) && peak_rss=$rss
  ((heap > peak_heap)) && peak_heap=$heap
done
wait "$wrk_pid" || true
requests=$(awk '/requests in/ {print $1}' "$dir/wrk.out")
read -r end_rss end_heap < <(memory)
sleep "$settle"
read -r after_rss after_heap < <(memory)

printf '%-34s %12s %14s\n' "" "RSS MB" "heap MB"
printf '%-34s %12s %14s\n' "idle" "$(mb "$idle_rss")" "$(heap_mb "$idle_heap")"
printf '%-34s %12s %14s\n' "peak during ${seconds} s of churn" "$(mb "$peak_rss")" "$(heap_mb "$peak_heap")"
printf '%-34s %12s %14s\n' "when the load stopped" "$(mb "$end_rss")" "$(heap_mb "$end_heap")"
printf '%-34s %12s %14s\n' "${settle} s after the load" "$(mb "$after_rss")" "$(heap_mb "$after_heap")"
echo "connections: ${requests:-?}; RSS over idle ${settle} s after: $(mb $((after_rss - idle_rss))) MB"
