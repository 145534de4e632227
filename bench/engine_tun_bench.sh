#!/usr/bin/env bash
# One single-stream HTTP download through the engine's TUN side with a Direct upstream, beside
# the same download over the bare veth, in one run against one nginx origin:
#   TUN        curl in a client namespace -> its TUN device -> the engine (engine namespace)
#              -> veth -> nginx (server namespace)
#   bare veth  curl in the engine namespace -> veth -> nginx
# Prints both rates and the ratio TUN / veth (the goal is at least 0.5).
#
#   bench/engine_tun_bench.sh [ENGINE_TUN_RUNNER]
#
# ENGINE_TUN_RUNNER defaults to build/bench/vpn-stack/engine/engine_tun_runner (an optimised,
# unsanitised build gives the meaningful numbers). BENCH_MB sets the download size (default
# 1024), BENCH_RUNS the downloads per path, taken in turns (default 3; the best of each
# counts). Needs root: the three namespaces are made here and removed on exit, and nothing
# outside them is touched.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runner=${1:-$root/build/bench/vpn-stack/engine/engine_tun_runner}
size_mb=${BENCH_MB:-1024}
runs=${BENCH_RUNS:-3}
[[ -x $runner ]] || { echo "engine TUN runner not found: $runner" >&2; exit 2; }
source "$root/bench/lib/peers.sh"
require_tools ip nginx curl awk

bench_init engine-tun-bench
tag=tarvo-bench-$$
client=$tag-client engine=$tag-engine server=$tag-server
cleanup() {
  bench_cleanup
  for netns in "$client" "$engine" "$server"; do ip netns delete "$netns" 2>/dev/null || true; done
}
trap cleanup EXIT

for netns in "$client" "$engine" "$server"; do
  ip netns add "$netns"
  ip -n "$netns" link set lo up
done
ip link add "be$$" type veth peer name "bs$$"
ip link set "be$$" netns "$engine"
ip link set "bs$$" netns "$server"
ip -n "$engine" addr add 192.0.2.1/24 dev "be$$"
ip -n "$server" addr add 192.0.2.2/24 dev "bs$$"
ip -n "$engine" link set "be$$" up
ip -n "$server" link set "bs$$" up

port=8080
mkdir -p "$dir/www"
head -c $((size_mb * 1024 * 1024)) /dev/zero >"$dir/www/big"
start_origin "$port" 2 "sendfile on;" 192.0.2.2 "$server"

runner_log=$dir/runner.log
ip netns exec "$engine" "$runner" --client-netns "$client" >"$runner_log" 2>&1 &
pids+=("$!")
device=
for _ in $(seq 100); do
  device=$(awk '/^ready / { print $2 }' "$runner_log" 2>/dev/null || true)
  [[ -n $device ]] && break
  sleep 0.1
done
[[ -n $device ]] || { echo "the engine did not start:" >&2; cat "$runner_log" >&2; exit 1; }
# Everything the client sends leaves through the device.
ip -n "$client" route add default dev "$device"

url="http://192.0.2.2:$port/big"
for _ in $(seq 100); do
  ip netns exec "$engine" curl -sf -o /dev/null -r 0-0 "$url" && break
  sleep 0.1
done

# MB/s of one download from inside NETNS.
download() {
  ip netns exec "$1" curl -sS --fail --max-time 600 -o /dev/null -w '%{speed_download}' "$url" |
    awk '{ printf "%.1f", $1 / 1e6 }'
}

best() { printf '%s\n' "$@" | sort -g | tail -n 1; }
tun=() veth=()
for _ in $(seq "$runs"); do
  tun+=("$(download "$client")")
  veth+=("$(download "$engine")")
done
tun_best=$(best "${tun[@]}")
veth_best=$(best "${veth[@]}")
echo "single-stream download of $size_mb MiB, best of $runs:"
echo "  through the engine's TUN side (Direct): $tun_best MB/s   (runs: ${tun[*]})"
echo "  over the bare veth:                     $veth_best MB/s   (runs: ${veth[*]})"
awk -v t="$tun_best" -v v="$veth_best" 'BEGIN { printf "  ratio TUN / veth: %.2f (goal: at least 0.50)\n", t / v }'
