#!/usr/bin/env bash
# The engine's local HTTP proxy beside its peers, in one run against one nginx origin and the
# same servers on loopback:
#   Direct          engine vs tinyproxy: MB/s, requests/s (one request per connection),
#                   proxy CPU per GB and per 1,000 requests
#   Shadowsocks     engine vs ss-local, both through one ss-server: client CPU per GB
#   Shadowsocks+obfs engine vs ss-local + obfs-local, both through one obfs-server: client CPU per GB
#   Trojan          engine vs the trojan client, both through one trojan server: client CPU per GB
# and the engine's idle RSS and the memory each idle proxied connection costs it.
#
#   bench/engine_proxy_bench.sh [ENGINE_PROXY_RUNNER]
#
# ENGINE_PROXY_RUNNER defaults to build/bench/vpn-stack/engine/engine_proxy_runner (an optimised,
# unsanitised build gives the meaningful numbers). BENCH_SECONDS sets each wrk run (default 5),
# BENCH_MB the download size (default 1024), BENCH_RUNS the downloads per path (default 2),
# BENCH_IDLE the idle connections held open (default 1000). CPU is read from /proc (user +
# system time of the client-side processes), so it holds on a loaded machine better than MB/s.
# Every peer is started here, on 127.0.0.1, and stopped on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runner=${1:-$root/build/bench/vpn-stack/engine/engine_proxy_runner}
seconds=${BENCH_SECONDS:-5}
size_mb=${BENCH_MB:-1024}
runs=${BENCH_RUNS:-2}
idle_count=${BENCH_IDLE:-1000}
password=bench-password
server_name=bench.trojan.test
obfs_host=www.bing.com
[[ -x $runner ]] || { echo "engine runner not found: $runner" >&2; exit 2; }
source "$root/bench/lib/peers.sh"
require_tools nginx tinyproxy ss-server ss-local obfs-server obfs-local trojan openssl wrk curl python3

bench_init engine-proxy-bench

origin=$(free_port) tiny=$(free_port) ss=$(free_port) obfs=$(free_port) trojan_port=$(free_port)
e_direct=$(free_port) e_ss=$(free_port) e_obfs=$(free_port) e_trojan=$(free_port)
p_ss=$(free_port) p_obfs=$(free_port) p_trojan=$(free_port)

mkdir -p "$dir/www"
head -c 1024 /dev/zero | tr '\0' s >"$dir/www/small"
head -c $((size_mb * 1024 * 1024)) /dev/zero >"$dir/www/big"
start_origin "$origin" 4 "sendfile on; client_header_timeout 600s;"

cat >"$dir/tinyproxy.conf" <<CONF
Port $tiny
Listen 127.0.0.1
Timeout 60
MaxClients 2048
Allow 127.0.0.1
DisableViaHeader Yes
LogLevel Critical
CONF
start tinyproxy -d -c "$dir/tinyproxy.conf"; pid_tiny=$last

# The servers both clients of a pair go through.
start ss-server -s 127.0.0.1 -p "$ss" -k "$password" -m aes-128-gcm --no-delay
start obfs-server --obfs http -s 127.0.0.1 -p "$obfs" -r "127.0.0.1:$ss" --failover "127.0.0.1:$origin"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" \
  -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj "/CN=$server_name" -keyout "$dir/server.key" -out "$dir/server.csr" \
  >/dev/null 2>&1
printf 'subjectAltName=DNS:%s\n' "$server_name" >"$dir/san.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
  -extfile "$dir/san.ext" -out "$dir/server.crt" >/dev/null 2>&1
trojan_json() {  # run_type local_port remote_port
  cat <<CONF
{
  "run_type": "$1", "local_addr": "127.0.0.1", "local_port": $2,
  "remote_addr": "127.0.0.1", "remote_port": $3, "password": ["$password"], "log_level": 2,
  "ssl": $4,
  "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false}
}
CONF
}
trojan_json server "$trojan_port" "$origin" \
  "{\"cert\": \"$dir/server.crt\", \"key\": \"$dir/server.key\", \"alpn\": [\"http/1.1\"]}" >"$dir/trojan-server.json"
trojan_json client "$p_trojan" "$trojan_port" \
  "{\"verify\": true, \"verify_hostname\": true, \"cert\": \"$dir/ca.crt\", \"sni\": \"$server_name\", \"alpn\": [\"http/1.1\"]}" \
  >"$dir/trojan-client.json"
start trojan -c "$dir/trojan-server.json"

# The peers' clients (SOCKS5 on their local port).
start ss-local -s 127.0.0.1 -p "$ss" -l "$p_ss" -k "$password" -m aes-128-gcm --no-delay; pid_p_ss=$last
start ss-local -s 127.0.0.1 -p "$obfs" -l "$p_obfs" -k "$password" -m aes-128-gcm --no-delay \
  --plugin obfs-local --plugin-opts "obfs=http;obfs-host=$obfs_host"; pid_p_obfs=$last
start trojan -c "$dir/trojan-client.json"; pid_p_trojan=$last

# The engines. No name is resolved on these paths; a dead resolver keeps anything from
# leaving loopback. The trojan engine trusts the bench CA through SSL_CERT_FILE.
export VPN_STACK_DNS_SERVERS=127.0.0.1:1
start "$runner" --port "$e_direct" --direct; pid_e_direct=$last
start "$runner" --port "$e_ss" --shadowsocks 127.0.0.1 "$ss" "$password"; pid_e_ss=$last
start "$runner" --port "$e_obfs" --shadowsocks 127.0.0.1 "$obfs" "$password" --obfs "$obfs_host"; pid_e_obfs=$last
SSL_CERT_FILE=$dir/ca.crt start "$runner" --port "$e_trojan" --trojan 127.0.0.1 "$trojan_port" "$password" \
  "$server_name"; pid_e_trojan=$last
for port in $origin $tiny $ss $obfs $trojan_port $e_direct $e_ss $e_obfs $e_trojan $p_ss $p_obfs $p_trojan; do
  wait_port "$port"
done
sleep 0.5

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
idle_rss_start=$(rss_kb "$pid_e_direct")

# CPU seconds (user + system) of a process and its children still running (obfs-local runs
# under ss-local).
clk=$(getconf CLK_TCK)
cpu_of() {
  local total=0 pid
  for pid in "$@" $(pgrep -P "$1" || true); do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Downloads the big file $runs times through one proxy; sets best_mbps and cpu_per_gb (the
# client process's CPU seconds per GB moved).
download() {  # curl-proxy-option pid
  local best=0 bytes=0 before after out speed size
  before=$(cpu_of "$2")
  for _ in $(seq "$runs"); do
    out=$(curl -s --noproxy '' --max-time 300 $1 -o /dev/null -w '%{speed_download} %{size_download}' \
      "http://127.0.0.1:$origin/big")
    read -r speed size <<<"$out"
    [[ $size -eq $((size_mb * 1024 * 1024)) ]] || { echo "short download through $1: $size bytes" >&2; exit 1; }
    best=$(python3 -c "print(max($best, $speed / 1e6))")
    bytes=$((bytes + size))
  done
  after=$(cpu_of "$2")
  best_mbps=$(printf '%.1f' "$best")
  cpu_per_gb=$(python3 -c "print(f'{($after - $before) / $clk / ($bytes / 1e9):.3f}')")
}

# wrk has no proxy option: requests are rewritten to absolute form. One request per
# connection for both proxies (the engine forwards each request with "Connection: close").
cat >"$dir/absolute.lua" <<LUA
wrk.headers["Host"] = "127.0.0.1:$origin"
wrk.headers["Connection"] = "close"
request = function() return wrk.format("GET", "http://127.0.0.1:$origin/small") end
LUA
# Sets rps and cpu_per_k (the proxy's CPU milliseconds per 1,000 requests).
requests() {  # port pid
  local before after out total
  before=$(cpu_of "$2")
  out=$(timeout $((seconds + 30)) wrk -t4 -c64 -d"${seconds}s" --timeout 5s -s "$dir/absolute.lua" "http://127.0.0.1:$1/")
  after=$(cpu_of "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu_per_k=$(python3 -c "print(f'{($after - $before) / $clk * 1000 / ($total / 1000):.0f}')")
}

load_before=$(uptime)
declare -A mbps gb rq kreq
for name in e_direct tiny; do
  port=${!name} pid_var=pid_$name
  requests "$port" "${!pid_var}"; rq[$name]=$rps; kreq[$name]=$cpu_per_k
  download "-x http://127.0.0.1:$port" "${!pid_var}"; mbps[$name]=$best_mbps; gb[$name]=$cpu_per_gb
done
for name in e_ss e_obfs e_trojan; do
  port=${!name} pid_var=pid_$name
  download "-x http://127.0.0.1:$port" "${!pid_var}"; mbps[$name]=$best_mbps; gb[$name]=$cpu_per_gb
done
for name in p_ss p_obfs p_trojan; do
  port=${!name} pid_var=pid_$name
  download "--socks5 127.0.0.1:$port" "${!pid_var}"; mbps[$name]=$best_mbps; gb[$name]=$cpu_per_gb
done
idle_rss_after=$(rss_kb "$pid_e_direct")

# Idle proxied connections: CONNECT tunnels to the origin held open through the direct engine.
idle_per_conn=$(python3 - "$e_direct" "$origin" "$pid_e_direct" "$idle_count" <<'PY'
import socket, sys, time
port, origin, pid, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
before = rss()
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"CONNECT 127.0.0.1:{origin} HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n\r\n".encode())
    conns.append(s)
for s in conns:
    reply = s.recv(1024)
    if not reply.startswith(b"HTTP/1.1 200"):
        sys.exit(f"tunnel refused: {reply!r}")
time.sleep(1)
print(f"{(rss() - before) * 1024 / count:.0f}")
PY
)
load_after=$(uptime)

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo "load before: $load_before"
echo "load after:  $load_after"
echo "download ${size_mb} MiB x $runs per path; wrk ${seconds}s, 64 connections, one request each"
echo
printf '%-34s %10s %12s %14s %16s\n' path "MB/s" "requests/s" "CPU s/GB" "CPU ms/1k req"
row() { printf '%-34s %10s %12s %14s %16s\n' "$1" "${mbps[$2]}" "${rq[$2]:--}" "${gb[$2]}" "${kreq[$2]:--}"; }
row "engine, direct" e_direct
row "tinyproxy, direct" tiny
row "engine, shadowsocks" e_ss
row "ss-local, shadowsocks" p_ss
row "engine, shadowsocks+obfs" e_obfs
row "ss-local+obfs-local" p_obfs
row "engine, trojan" e_trojan
row "trojan client" p_trojan
echo
echo "direct  engine/tinyproxy:   MB/s $(ratio "${mbps[e_direct]}" "${mbps[tiny]}")x," \
  "requests/s $(ratio "${rq[e_direct]}" "${rq[tiny]}")x," \
  "CPU/GB $(ratio "${gb[e_direct]}" "${gb[tiny]}")x, CPU/1k requests $(ratio "${kreq[e_direct]}" "${kreq[tiny]}")x"
echo "shadowsocks engine/ss-local:            client CPU/GB $(ratio "${gb[e_ss]}" "${gb[p_ss]}")x (MB/s $(ratio "${mbps[e_ss]}" "${mbps[p_ss]}")x)"
echo "shadowsocks+obfs engine/ss-local+obfs:  client CPU/GB $(ratio "${gb[e_obfs]}" "${gb[p_obfs]}")x (MB/s $(ratio "${mbps[e_obfs]}" "${mbps[p_obfs]}")x)"
echo "trojan engine/trojan client:            client CPU/GB $(ratio "${gb[e_trojan]}" "${gb[p_trojan]}")x (MB/s $(ratio "${mbps[e_trojan]}" "${mbps[p_trojan]}")x)"
echo
echo "engine idle RSS: $(python3 -c "print(f'{$idle_rss_start / 1024:.1f}')") MB at start, $(python3 -c "print(f'{$idle_rss_after / 1024:.1f}')") MB after the load (goal < 8 MB)"
echo "engine memory per idle proxied connection: $idle_per_conn bytes (RSS growth over $idle_count CONNECT tunnels)"
