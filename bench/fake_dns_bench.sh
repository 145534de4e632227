#!/usr/bin/env bash
# Queries per second of the engine's fake-DNS UDP server beside dnsmasq answering the same
# names from its own records, measured with dnsperf in one run. The fake-DNS server's
# upstream is that same dnsmasq (the fake answer needs the name's real addresses first).
# dnsmasq gives its records a TTL, as real answers carry one; with dnsmasq's default of 0
# the resolver may keep nothing and every fake answer waits for two upstream queries.
#
#   bench/fake_dns_bench.sh [FAKE_DNS_RUNNER]
#
# FAKE_DNS_RUNNER defaults to build/bench/vpn-stack/engine/fake_dns_runner (an optimised,
# unsanitised build gives the meaningful numbers). BENCH_SECONDS sets each dnsperf run
# (default 5). Every peer is started here, on 127.0.0.1, and stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runner=${1:-$root/build/bench/vpn-stack/engine/fake_dns_runner}
seconds=${BENCH_SECONDS:-5}
[[ -x $runner ]] || { echo "fake-DNS runner not found: $runner" >&2; exit 2; }
source "$root/bench/lib/peers.sh"
require_tools dnsmasq dnsperf dig python3

bench_init fake-dns-bench

wait_dns() {
  for _ in $(seq 100); do
    dig @127.0.0.1 -p "$1" +tries=1 +time=1 +short n0.bench.test A >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers DNS on port $1" >&2; exit 1
}

upstream=$(free_port) fake=$(free_port)
start dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null --pid-file= --bind-interfaces \
  --listen-address=127.0.0.1 --port="$upstream" --address=/bench.test/192.0.2.10 --local-ttl=600 --cache-size=10000
VPN_STACK_DNS_SERVERS=127.0.0.1:$upstream start "$runner" --port "$fake"
wait_dns "$upstream"
wait_dns "$fake"

# A thousand names, each asked many times: the fake answer of a name is reused.
for i in $(seq 0 999); do echo "n$i.bench.test A"; done >"$dir/queries"

queries_per_second() {
  timeout $((seconds + 30)) dnsperf -s 127.0.0.1 -p "$1" -d "$dir/queries" -l "$seconds" -c 4 -q 256 \
    | tee -a "$dir/dnsperf.log" | awk '/Queries per second/ {print $4}'
}

qps_dnsmasq=$(queries_per_second "$upstream")
qps_fake=$(queries_per_second "$fake")
[[ -n ${BENCH_VERBOSE:-} ]] && cat "$dir/dnsperf.log"
printf 'dnsmasq (own records)   %12.0f queries/s\n' "$qps_dnsmasq"
printf 'engine fake DNS (UDP)   %12.0f queries/s\n' "$qps_fake"
python3 -c "print(f'ratio fake/dnsmasq      {$qps_fake / $qps_dnsmasq:12.2f} (goal: at least 1)')"
