#!/usr/bin/env bash
# Builds the Debian package from an already built tree (cpack runs that tree's install
# step, nothing is compiled) and checks what an installed system would get: the control
# fields, the files with their modes and owners, the log directory rule, the systemd units,
# and the maintainer scripts in a real install, removal, reinstall and purge.
#   package_test.sh <build dir> <expected version> <1 when the tree builds TarvoShell, else 0>
set -euo pipefail

build_dir=$1
version=$2
with_shell=$3
helper=fenwa.lumoth.Tarvo.PrivilegedHelper
boot_unit=fenwa.lumoth.Tarvo.UndoChanges.service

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
# the package names of a relation field's comma-separated items, without their versions
has_relation() {  # field, package
  dpkg-deb --field "$deb" "$1" | sed 's/ *([^)]*)//g; s/, */\n/g' | grep -qxF "$2"
}
# the QUIC stack is loaded at run time, so it is named by hand
for package in adduser systemd libc6 libstdc++6 libngtcp2-9 libngtcp2-crypto-gnutls2 libnghttp3-3 libgnutls30; do
  has_relation Depends "$package" || fail "Depends lacks $package: $(field Depends)"
done
recommended=(libglib2.0-bin gsettings-desktop-schemas)
((with_shell)) && recommended+=(pkexec fonts-noto-color-emoji)
for package in "${recommended[@]}"; do
  has_relation Recommends "$package" || fail "Recommends lacks $package: $(field Recommends)"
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
  ["./usr/lib/systemd/system/$boot_unit"]="-rw-r--r-- root/root"
  ["./usr/lib/tmpfiles.d/tarvo.conf"]="-rw-r--r-- root/root"
)
if ((with_shell)); then
  expected["./usr/lib/tarvo/TarvoShell"]="-rwxr-xr-x root/root"
  expected["./usr/bin/TarvoShell -> ../lib/tarvo/TarvoShell"]="lrwxrwxrwx root/root"
  expected["./usr/share/applications/fenwa.lumoth.Tarvo.desktop"]="-rw-r--r-- root/root"
  expected["./usr/share/icons/hicolor/scalable/apps/fenwa.lumoth.Tarvo.svg"]="-rw-r--r-- root/root"
  expected["./usr/share/icons/hicolor/scalable/status/ZevStatus-connected-symbolic.svg"]="-rw-r--r-- root/root"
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
# Any local user reaches the socket, root's: the helper itself serves only the tarvo group.
grep -qx 'SocketMode=0666' "$units/$helper.socket" || fail "socket mode: $(grep SocketMode "$units/$helper.socket")"
grep -qx 'SocketUser=root' "$units/$helper.socket" || fail "socket owner"
grep -qx 'SocketGroup=root' "$units/$helper.socket" || fail "socket group: $(grep SocketGroup "$units/$helper.socket")"
# The boot unit: runs the installed helper's undo once, early, when a journal is left.
grep -qx "ExecStart=/usr/lib/tarvo/$helper --undo-machine-changes" "$units/$boot_unit" ||
  fail "the boot unit does not run the helper's undo: $(grep ExecStart "$units/$boot_unit")"
grep -qx 'Type=oneshot' "$units/$boot_unit" || fail "the boot unit is no oneshot"
grep -qx 'ConditionPathExists=/var/lib/tarvo/system-changes.json' "$units/$boot_unit" ||
  fail "the boot unit does not look for the journal"
grep -qx 'WantedBy=sysinit.target' "$units/$boot_unit" || fail "the boot unit is not part of the boot"
grep -q '@' "$units/$boot_unit" && fail "unfilled placeholder in $boot_unit"

# The launcher entry as desktops read it, naming the program on the PATH and the icon beside it.
if ((with_shell)); then
  entry=$root/usr/share/applications/fenwa.lumoth.Tarvo.desktop
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" >"$work/desktop-file.log" 2>&1 || fail "desktop-file-validate: $(cat "$work/desktop-file.log")"
  else
    echo "SKIP: desktop-file-validate is absent; the launcher entry was not validated"
  fi
  grep -qx 'Exec=TarvoShell' "$entry" || fail "the launcher does not run TarvoShell: $(grep '^Exec' "$entry")"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "the launcher's icon $icon is not in the package"
fi

# The log directory rule, applied to the extracted tree (with a group database that has the
# group the postinst makes): root's directory, the group tarvo's, 0750.
mkdir -p "$root/etc"
echo 'tarvo:x:4242:' >"$root/etc/group"
if systemd-tmpfiles --root="$root" --create tarvo.conf >"$work/tmpfiles.log" 2>&1; then
  log_dir=$root/var/log/fenwa.lumoth.Tarvo
  [[ -d $log_dir && $(stat -c '%a %U %g' "$log_dir") == "750 root 4242" ]] ||
    fail "log directory: $(stat -c '%a %U %g' "$log_dir" 2>&1)"
else
  fail "systemd-tmpfiles: $(cat "$work/tmpfiles.log")"
fi

# The units as systemd reads them, against the extracted tree and the system's own targets.
if command -v systemd-analyze >/dev/null && [[ -d /usr/lib/systemd/system ]]; then
  cp /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice "$units/"
  if ! systemd-analyze verify --root="$root" \
      "/usr/lib/systemd/system/$helper.socket" "/usr/lib/systemd/system/$helper.service" \
      "/usr/lib/systemd/system/$boot_unit" \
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

# --- a real install, removal, reinstall and purge -------------------------------------
# dpkg runs chrooted into an overlay of the root file system whose writable layer is a
# tmpfs of a private mount namespace: nothing it does reaches the machine.
cat >"$work/install.sh" <<'INNER'
set -eu
work=$1
scratch=$work/overlay
mkdir -p "$scratch"
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"; then
  exit 77
fi
mount -t proc proc "$scratch/root/proc"
cp "$work/tarvo.deb" "$scratch/root/tmp/tarvo.deb"
exec chroot "$scratch/root" sh -eu -c '
  log=/var/log/fenwa.lumoth.Tarvo
  wants=/etc/systemd/system/sysinit.target.wants/fenwa.lumoth.Tarvo.UndoChanges.service
  socket_wants=/etc/systemd/system/sockets.target.wants/fenwa.lumoth.Tarvo.PrivilegedHelper.socket
  # start from a machine that never had the package, with two desktop users
  if getent group tarvo >/dev/null; then delgroup --system tarvo >/dev/null 2>&1 || groupdel tarvo; fi
  rm -rf "$log" "$wants" "$socket_wants"
  for user in tarvo-installer tarvo-later; do
    getent passwd "$user" >/dev/null || useradd --no-create-home "$user"
  done
  SUDO_USER=tarvo-installer dpkg -i /tmp/tarvo.deb >/dev/null
  echo "group $(getent group tarvo | cut -d: -f3)"
  echo "members $(getent group tarvo | cut -d: -f4)"
  echo "log $(stat -c "%a %U %G" "$log")"
  echo "boot unit $(ls "$wants" 2>/dev/null | wc -l)"
  # the application install step, as pkexec runs it for another user
  PKEXEC_UID=$(id -u tarvo-later) /usr/lib/tarvo/fenwa.lumoth.Tarvo.PrivilegedHelper --register \
    >/tmp/register.log 2>&1 || echo "register failed: $(cat /tmp/register.log)"
  echo "registered $(getent group tarvo | cut -d: -f4) $(ls "$socket_wants" 2>/dev/null | wc -l)"
  mkdir -p "$log" && echo line >"$log/helper.log"
  dpkg -r tarvo >/dev/null
  echo "removed $(ls /usr/lib/tarvo /usr/lib/systemd/system/fenwa.lumoth.Tarvo.PrivilegedHelper.socket 2>/dev/null | wc -l)"
  echo "boot unit after removal $(ls "$wants" 2>/dev/null | wc -l)"
  dpkg -i /tmp/tarvo.deb >/dev/null
  echo "reinstalled $(dpkg-query -W -f="\${Status}" tarvo)"
  dpkg --purge tarvo >/dev/null
  echo "purged $(ls -d "$log" 2>/dev/null | wc -l)"
'
INNER
if ((EUID != 0)) || ! command -v unshare >/dev/null; then
  echo "SKIP: installing needs root and unshare; the package was not installed"
else
  cp "$deb" "$work/tarvo.deb"
  status=0
  unshare --mount --propagation private bash "$work/install.sh" "$work" >"$work/install.log" 2>&1 || status=$?
  if ((status == 77)); then
    echo "SKIP: no overlay file system here; the package was not installed"
  elif ((status != 0)); then
    fail "install, removal or purge failed: $(cat "$work/install.log")"
  else
    gid=$(sed -n 's/^group //p' "$work/install.log")
    [[ -n $gid ]] && ((gid < 1000)) || fail "postinst made no system group tarvo (gid '$gid')"
    grep -qx 'members tarvo-installer' "$work/install.log" ||
      fail "postinst did not add the sudo user: $(grep '^members' "$work/install.log")"
    grep -qx 'log 750 root tarvo' "$work/install.log" || fail "log directory after install: $(grep '^log' "$work/install.log")"
    grep -qx 'boot unit 1' "$work/install.log" || fail "postinst did not enable the boot unit"
    grep -qx 'registered tarvo-installer,tarvo-later 1' "$work/install.log" ||
      fail "the install step: $(grep -e '^registered' -e '^register failed' "$work/install.log")"
    grep -qx 'boot unit after removal 0' "$work/install.log" || fail "the boot unit stayed enabled after removal"
    grep -qx 'removed 0' "$work/install.log" || fail "files left after removal"
    grep -qx 'reinstalled install ok installed' "$work/install.log" || fail "reinstall with the group present failed"
    grep -qx 'purged 0' "$work/install.log" || fail "logs left after purge"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb") checked"
