# Shared by the benchmark scripts: a private work folder, peers started in the background and
# stopped (and waited for) on exit, free loopback ports and waits for a listener.
#   source "$(dirname "$0")/lib/peers.sh"; bench_init NAME; require_tools TOOL...

bench_init() {
  dir=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 2; }
  done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; exit 1
}

# Starts a peer in the background, its output in the work folder, its PID left in $last; it
# is stopped on exit.
start() { "$@" >"$dir/$(basename "$1").$RANDOM.log" 2>&1 & last=$!; pids+=("$last"); }

# An nginx origin serving "$dir/www" on HOST:PORT (HOST 127.0.0.1 unless given) with WORKERS
# processes, inside network namespace NETNS when one is given; further http-level directives
# may follow as one argument.
#   start_origin PORT WORKERS [EXTRA] [HOST] [NETNS]
start_origin() {
  local port=$1 workers=$2 extra=${3:-} host=${4:-127.0.0.1} netns=${5:-}
  mkdir -p "$dir/www"
  cat >"$dir/nginx.conf" <<CONF
user root;
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.err warn;
events { worker_connections 8192; }
http {
  access_log off;
  $extra
  server { listen $host:$port; root $dir/www; }
}
CONF
  if [[ -n $netns ]]; then
    start ip netns exec "$netns" nginx -p "$dir" -c "$dir/nginx.conf"
  else
    start nginx -p "$dir" -c "$dir/nginx.conf"
  fi
}
