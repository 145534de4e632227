#!/usr/bin/env bash
# Builds the Debian package from an already built tree (cpack runs that tree's install
# step, nothing is compiled) and checks what an installed system would get: the files and
# their modes and owners, the control fields, the maintainer scripts, the log directory rule
# and the systemd units.
#   package_test.sh <build dir> <expected version> <1 when the tree builds TarvoShell, else 0>
set -euo pipefail

build_dir=$1
version=$2
with_shell=$3
helper=fenwa.lumoth.Tarvo.PrivilegedHelper

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A group-writable umask must not leak into the package.
umask 0002
if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  cat "$work/cpack.log" >&2
  echo "FAIL: expected exactly one .deb, got: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "tarvo_${version}_${arch}.deb" ]] || fail "package file name $(basename "$deb")"

# --- control fields -------------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == tarvo ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), expected $version"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
required=(adduser systemd libc6 libstdc++6)
((with_shell)) && required+=(pkexec)
# the package names of the comma-separated items, without their versions
depends_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for package in "${required[@]}"; do
  grep -qxF "$package" <<<"$depends_names" || fail "Depends lacks $package: $depends"
done

# --- files, modes and owners ----------------------------------------------------------
# mode, owner, path (and link target) of every entry, as dpkg-deb lists them
dpkg-deb --contents "$deb" | awk '{
  path = $6; for (i = 7; i <= NF; i++) path = path " " $i
  print $1, $2, path
}' >"$work/contents"

declare -A expected=(
  ["./usr/lib/tarvo/$helper"]="-rwxr-xr-x root/root"
  ["./usr/lib/systemd/system/$helper.socket"]="-rw-r--r-- root/root"
  ["./usr/lib/systemd/system/$helper.service"]="-rw-r--r-- root/root"
  ["./usr/lib/tmpfiles.d/tarvo.conf"]="-rw-r--r-- root/root"
)
if ((with_shell)); then
  expected["./usr/lib/tarvo/TarvoShell"]="-rwxr-xr-x root/root"
  expected["./usr/bin/TarvoShell -> ../lib/tarvo/TarvoShell"]="lrwxrwxrwx root/root"
fi

declare -A seen=()
while read -r mode owner path; do
  [[ $owner == root/root ]] || fail "$path is owned by $owner"
  case $mode in
    l*) ;;  # a link's own mode means nothing
    ?????w* | ????????w*) fail "$path is writable by group or others ($mode)" ;;
  esac
  [[ $mode == *[sStT]* ]] && fail "$path has a set-id or sticky bit ($mode)"
  [[ $mode == d* ]] && continue
  if [[ -v expected[$path] ]]; then
    [[ ${expected[$path]} == "$mode $owner" ]] || fail "$path is $mode $owner, expected ${expected[$path]}"
    seen[$path]=1
  else
    fail "unexpected entry $path ($mode)"
  fi
done <"$work/contents"
for path in "${!expected[@]}"; do
  [[ -v seen[$path] ]] || fail "missing $path"
done

# --- the installed tree ---------------------------------------------------------------
root=$work/root
dpkg-deb --extract "$deb" "$root"
units=$root/usr/lib/systemd/system
grep -qx "ExecStart=/usr/lib/tarvo/$helper" "$units/$helper.service" ||
  fail "the service does not start /usr/lib/tarvo/$helper: $(grep ExecStart "$units/$helper.service")"
grep -q '@' "$units/$helper.service" && fail "unfilled placeholder in $helper.service"
grep -qx 'ListenStream=/run/fenwa.lumoth.Tarvo/helper.sock' "$units/$helper.socket" || fail "socket path"
grep -qx 'SocketGroup=tarvo' "$units/$helper.socket" || fail "socket group"

# The log directory rule, applied to the extracted tree: root's directory, 0750.
if systemd-tmpfiles --root="$root" --create tarvo.conf >"$work/tmpfiles.log" 2>&1; then
  log_dir=$root/var/log/fenwa.lumoth.Tarvo
  [[ -d $log_dir && $(stat -c '%a %U' "$log_dir") == "750 root" ]] ||
    fail "log directory: $(stat -c '%a %U' "$log_dir" 2>&1)"
else
  fail "systemd-tmpfiles: $(cat "$work/tmpfiles.log")"
fi

# The units as systemd reads them, against the extracted tree and the system's own targets.
if command -v systemd-analyze >/dev/null && [[ -d /usr/lib/systemd/system ]]; then
  cp /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice "$units/"
  if ! systemd-analyze verify --root="$root" \
      "/usr/lib/systemd/system/$helper.socket" "/usr/lib/systemd/system/$helper.service" \
      >"$work/verify.log" 2>&1 || [[ -s $work/verify.log ]]; then
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
  fi
else
  echo "SKIP: systemd-analyze or the system's unit directory is absent; units not verified"
fi

# --- maintainer scripts ---------------------------------------------------------------
dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ $(stat -c '%a' "$work/control/$script") == 755 ]] || fail "$script mode $(stat -c '%a' "$work/control/$script")"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# postinst configure with the system's tools replaced by recorders: the tarvo group is
# created when it is missing and left alone when it exists (a reinstall must not fail).
stubs=$work/stubs
mkdir -p "$stubs"
for tool in addgroup systemd-tmpfiles systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$stubs/$tool"
done
for group_exists in 0 1; do
  printf '#!/bin/sh\n[ "$1 $2" = "group tarvo" ] && exit %s\nexit 2\n' "$((1 - group_exists))" >"$stubs/getent"
  chmod +x "$stubs"/*
  rm -f "$work/calls"
  if ! PATH=$stubs:/usr/bin:/bin sh "$work/control/postinst" configure >"$work/postinst.log" 2>&1; then
    fail "postinst configure (group exists: $group_exists): $(cat "$work/postinst.log")"
  fi
  if ((group_exists)); then
    grep -q '^addgroup' "$work/calls" && fail "postinst adds the tarvo group although it exists"
  else
    grep -qx 'addgroup --system tarvo' "$work/calls" || fail "postinst did not add the tarvo group"
  fi
  grep -qx 'systemd-tmpfiles --create tarvo.conf' "$work/calls" || fail "postinst did not create the log directory"
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb") checked"
