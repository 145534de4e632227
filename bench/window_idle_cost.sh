#!/usr/bin/env bash
# What the window costs while connected and idle: TarvoShell on a virtual display (Xvfb, no
# GPU) with a private session bus and a stand-in tray, against a stand-in helper
# (bench/window_idle_helper.cpp) that reports the system proxy on and N open connections, a
# tenth of them moving data. Per scenario, the CPU of TarvoShell, of each of its web processes
# and their total over BENCH_SECONDS, in % of one core, against its goal:
#   open     the window on the status page, side panel closed, from 10 s     at most 15 %
#            after the dot turned green (its halo pulses for 7.2 s)
#   panel    the side panel open on the N connections                        at most 40 %
#   hidden   the window hidden through the tray menu's "Hide Window", from   at most 1 %
#            10 s after (the web process lets the page's layers go first)
#
#   bench/window_idle_cost.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench, configured as a release tree and built here (TarvoShell and
# window_idle_helper); BENCH_BUILD=0 uses it as it is. BENCH_SECONDS sets each window (default
# 20), BENCH_CONNECTIONS the connections (default 500), BENCH_SHOTS a folder that keeps a
# screenshot per scenario. WebKit runs with its defaults: no WEBKIT_* setting is made here
# (set one in the environment to compare). CPU is user + system time from /proc of the program
# and every process under it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
seconds=${BENCH_SECONDS:-20}
connections=${BENCH_CONNECTIONS:-500}
shots=${BENCH_SHOTS:-}
python=/usr/bin/python3  # Debian's, which has the GObject bindings
tools="$python $root/bench/lib/desktop_tools.py"
source "$root/bench/lib/peers.sh"
require_tools Xvfb dbus-daemon xdotool unshare cmake ninja "$python"
# The program's systemctl is swapped in a mount namespace of its own.
[[ $(id -u) == 0 ]] || { echo "run it as root" >&2; exit 2; }

if [[ ${BENCH_BUILD:-1} != 0 ]]; then
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$build" TarvoShell window_idle_helper >/dev/null
fi
shell_program=$build/shell/app/TarvoShell
helper_program=$build/shell/app/window_idle_helper
[[ -x $shell_program && -x $helper_program ]] || { echo "TarvoShell or window_idle_helper missing in $build" >&2; exit 2; }

bench_init window-idle-cost
[[ -n $shots ]] && mkdir -p "$shots"

# A display and a session bus of our own; the program's home, configuration and helper socket
# in the work folder. The update check has nothing to reach.
for number in $(seq $((100 + $$ % 300)) $((130 + $$ % 300))); do
  [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]] && continue
  start Xvfb ":$number" -screen 0 1400x900x24 -nolisten tcp -noreset
  for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$number ]] && break; sleep 0.1; done
  if [[ $(tr -d " " 2>/dev/null <"/tmp/.X$number-lock") == "$last" ]]; then display=:$number; break; fi
done
[[ -n ${display:-} ]] || { echo "Xvfb did not start" >&2; exit 1; }
start dbus-daemon --session --nofork --nopidfile "--address=unix:path=$dir/bus"
for _ in $(seq 100); do [[ -S $dir/bus ]] && break; sleep 0.1; done
export DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus GDK_BACKEND=x11 NO_AT_BRIDGE=1
export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_DATA_HOME=$dir/home/.local/share
export XDG_CACHE_HOME=$dir/home/.cache XDG_RUNTIME_DIR=$dir/runtime TMPDIR=$dir/tmp
mkdir -p "$XDG_CONFIG_HOME/zev" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_CONFIG_HOME/zev"
export ZEV_UPDATE_URL=https://127.0.0.1:1/latest/linux/update.json
export TARVO_HELPER_SOCKET=$dir/helper.sock
# The web process sandbox cannot start as root.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1

watcher_log=$dir/watcher.out
start sh -c 'exec "$0" -u "$1" >"$2"' "$python" "$root/shell/app/tests/status_notifier_watcher.py" "$watcher_log"
start "$helper_program" --socket "$TARVO_HELPER_SOCKET" --connections "$connections" --config-dir "$XDG_CONFIG_HOME/zev"
for _ in $(seq 100); do [[ -S $TARVO_HELPER_SOCKET ]] && break; sleep 0.1; done
[[ -S $TARVO_HELPER_SOCKET ]] || { echo "the stand-in helper did not start" >&2; exit 1; }

# Where systemd is the init, the program asks it whether the helper's socket unit listens: a
# stand-in answers that it does, seen by the program alone (a mount namespace of its own).
# Elsewhere the program finds the stand-in helper's socket listening.
printf '#!/bin/sh\nprintf "LoadState=loaded\\nUnitFileState=enabled\\nActiveState=active\\n"\n' >"$dir/systemctl"
chmod 0755 "$dir/systemctl"
start unshare -m sh -c 'mount --bind "$0" /usr/bin/systemctl && exec "$1"' "$dir/systemctl" "$shell_program"
shell_pid=$last
window=
for _ in $(seq 300); do
  window=$(xdotool search --onlyvisible --name '^Zev VPN$' 2>/dev/null | head -1 || true)
  [[ -n $window ]] && break
  sleep 0.2
done
[[ -n $window ]] || { echo "the window did not show" >&2; exit 1; }
item=
for _ in $(seq 100); do
  item=$(awk '/^registered / {print $2, $3}' "$watcher_log" | tail -1)
  [[ -n $item ]] && break
  sleep 0.1
done
[[ -n $item ]] || { echo "the status item did not register" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"  # X Y WIDTH HEIGHT

clk=$(getconf CLK_TCK)
# "pid name ticks" of the program and every process under it.
cpu_table() {
  local pids=("$shell_pid") queue=("$shell_pid") pid child
  while ((${#queue[@]})); do
    pid=${queue[0]}; queue=("${queue[@]:1}")
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do pids+=("$child"); queue+=("$child"); done
  done
  for pid in "${pids[@]}"; do
    # User and system time are the 12th and 13th fields after the parenthesised name.
    [[ -r /proc/$pid/stat ]] || continue
    echo "$pid $(tr ' ' _ <"/proc/$pid/comm") $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')"
  done
}

# Measures one scenario and prints its rows: each process, then the total against the goal.
measure() {  # name goal-percent
  local name=$1 goal=$2 before after
  before=$(cpu_table)
  sleep "$seconds"
  after=$(cpu_table)
  [[ -n $shots ]] && $tools shot "$shots/$name.png"
  awk -v name="$name" -v goal="$goal" -v secs="$seconds" -v clk="$clk" '
    NR == FNR { start[$1] = $3; next }
    { used = $3 - ($1 in start ? start[$1] : 0); pct = 100 * used / clk / secs; total += pct
      printf "%-8s %-24s %8.1f %%\n", name, $2 " (" $1 ")", pct }
    END { printf "%-8s %-24s %8.1f %%   goal <= %s %%   %s\n", name, "total", total, goal,
                  total <= goal ? "met" : "MISSED" }' <(echo "$before") <(echo "$after")
}

# The page fills the window under the header bar, whose height is the window's less the
# page's 760 px. A click on the status button connects, as a person does; the connected dot
# (#07c160) then shows in the page's middle column, above the title.
page_top=$((HEIGHT - 760))
sleep 3
xdotool mousemove $((X + WIDTH / 2)) $((Y + page_top + 205)) click 1
xdotool mousemove $((X + WIDTH / 3)) $((Y + HEIGHT - 60))
connected=0
for _ in $(seq 30); do
  $tools column $((X + WIDTH / 2)) $((Y + page_top + 100)) $((Y + page_top + 180)) 07c160 && { connected=1; break; }
  sleep 0.5
done
if ((!connected)); then
  [[ -n $shots ]] && $tools shot "$shots/not-connected.png"
  echo "the window did not show the connected state" >&2; exit 1
fi

printf '%-8s %-24s %10s\n' scenario process "CPU/core"
# Idle from here: the connected dot's halo pulses for 7.2 s once the dot turns green, and
# whatever start-up and connecting still do is over too.
sleep 10
measure open 15

# The panel toggle sits 8 px from the page's right edge, 4 px below its top.
xdotool mousemove $((X + WIDTH - 24)) $((Y + page_top + 15)) click 1
xdotool mousemove $((X + WIDTH / 3)) $((Y + HEIGHT / 2))
sleep 3
# The open panel's background (#fafafa) at its middle.
panel=$($tools pixel $((X + WIDTH - 190)) $((Y + HEIGHT - 40)))
[[ $panel == fafafa ]] || echo "warning: the side panel does not look open (pixel $panel)" >&2
measure panel 40

# shellcheck disable=SC2086
$tools menu-click $item "Hide Window"
sleep 3
xdotool search --onlyvisible --name '^Zev VPN$' >/dev/null 2>&1 && echo "warning: the window is still shown" >&2
# The web process lets the hidden page's layers and script heap go in the first seconds.
sleep 7
measure hidden 1

kill "$shell_pid" 2>/dev/null || true
