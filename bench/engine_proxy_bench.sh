#!/usr/bin/env bash
# Requests per second and download throughput of the engine's local HTTP proxy, beside
# tinyproxy (both direct to the origin) and beside v2ray's HTTP inbound (both through the same
# ss-server), measured in one run against one nginx origin on loopback.
#
#   bench/engine_proxy_bench.sh [ENGINE_PROXY_RUNNER]
#
# ENGINE_PROXY_RUNNER defaults to build/bench/vpn-stack/engine/engine_proxy_runner (an optimised,
# unsanitised build gives the meaningful numbers). BENCH_SECONDS sets each wrk run (default 5).
# Every peer is started here, on 127.0.0.1, and stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runner=${1:-$root/build/bench/vpn-stack/engine/engine_proxy_runner}
seconds=${BENCH_SECONDS:-5}
password=bench-password
[[ -x $runner ]] || { echo "engine runner not found: $runner" >&2; exit 2; }
for tool in nginx tinyproxy ss-server v2ray wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/engine-proxy-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; exit 1
}
start() { "$@" >"$dir/$(basename "$1").$RANDOM.log" 2>&1 & pids+=($!); }

origin=$(free_port) tiny=$(free_port) ss=$(free_port) v2=$(free_port) engine_direct=$(free_port) engine_ss=$(free_port)

mkdir -p "$dir/www"
head -c 1024 /dev/zero | tr '\0' s >"$dir/www/small"
head -c $((256 * 1024 * 1024)) /dev/zero >"$dir/www/big"
cat >"$dir/nginx.conf" <<CONF
user root;
worker_processes 4;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.err warn;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$origin; root $dir/www; }
}
CONF
start nginx -p "$dir" -c "$dir/nginx.conf"

cat >"$dir/tinyproxy.conf" <<CONF
Port $tiny
Listen 127.0.0.1
Timeout 60
MaxClients 2048
Allow 127.0.0.1
DisableViaHeader Yes
LogLevel Critical
CONF
start tinyproxy -d -c "$dir/tinyproxy.conf"

start ss-server -s 127.0.0.1 -p "$ss" -k "$password" -m aes-128-gcm --no-delay
cat >"$dir/v2ray.json" <<CONF
{
  "log": {"access": "none", "loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": $v2, "protocol": "http", "settings": {}}],
  "outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [
    {"address": "127.0.0.1", "port": $ss, "method": "aes-128-gcm", "password": "$password"}]}}]
}
CONF
start v2ray -config "$dir/v2ray.json"

# No name is resolved on these paths; a dead resolver keeps anything from leaving loopback.
export VPN_STACK_DNS_SERVERS=127.0.0.1:1
start "$runner" --port "$engine_direct" --direct
start "$runner" --port "$engine_ss" --shadowsocks 127.0.0.1 "$ss" "$password"
for port in $origin $tiny $ss $v2 $engine_direct $engine_ss; do wait_port "$port"; done

# wrk has no proxy option: requests are rewritten to absolute form. One request per
# connection for every proxy alike (the engine forwards each request with "Connection: close").
cat >"$dir/absolute.lua" <<LUA
wrk.headers["Host"] = "127.0.0.1:$origin"
wrk.headers["Connection"] = "close"
request = function() return wrk.format("GET", "http://127.0.0.1:$origin/small") end
LUA

requests_per_second() {
  local out
  out=$(timeout $((seconds + 30)) wrk -t4 -c64 -d"${seconds}s" --timeout 5s -s "$dir/absolute.lua" "http://127.0.0.1:$1/")
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

# Best of three downloads of the 256 MiB file, in MB/s.
throughput() {
  local best=0 speed
  for _ in 1 2 3; do
    speed=$(curl -s --noproxy '' --max-time 120 -x "http://127.0.0.1:$1" -o /dev/null -w '%{speed_download}' \
      "http://127.0.0.1:$origin/big")
    best=$(python3 -c "print(max($best, $speed / 1e6))")
  done
  printf '%.1f' "$best"
}

declare -A rps mbps
for name in engine_direct tiny engine_ss v2; do
  port=${!name}
  rps[$name]=$(requests_per_second "$port")
  mbps[$name]=$(throughput "$port")
done

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
printf '%-28s %14s %14s\n' proxy "requests/s" "MB/s"
printf '%-28s %14s %14s\n' "engine, direct" "${rps[engine_direct]}" "${mbps[engine_direct]}"
printf '%-28s %14s %14s\n' "tinyproxy, direct" "${rps[tiny]}" "${mbps[tiny]}"
printf '%-28s %14s %14s\n' "engine, via ss-server" "${rps[engine_ss]}" "${mbps[engine_ss]}"
printf '%-28s %14s %14s\n' "v2ray http, via ss-server" "${rps[v2]}" "${mbps[v2]}"
echo
echo "engine / tinyproxy:  requests $(ratio "${rps[engine_direct]}" "${rps[tiny]}"), throughput $(ratio "${mbps[engine_direct]}" "${mbps[tiny]}")"
echo "engine / v2ray (ss): requests $(ratio "${rps[engine_ss]}" "${rps[v2]}"), throughput $(ratio "${mbps[engine_ss]}" "${mbps[v2]}")"
