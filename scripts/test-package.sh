#!/usr/bin/env bash
# Builds both Debian packages and both tarballs (scripts/package.sh) and tests them:
#   - each binary is for its architecture and carries no search path into the build tree;
#   - the Depends line covers every library the daemon links (dpkg-shlibdeps on amd64; arm64
#     links the same ones);
#   - the arm64 daemon of the package runs under qemu-aarch64-static and answers (its xmlrpc-c
#     libraries from the private arm64 sysroot of the AArch64 build);
#   - each tarball holds what it should, and its daemon is static (no interpreter, no library)
#     and the very build that the suite ran in an empty root (tests/packaging/), stripped;
#   - install.sh, under dash and BusyBox sh, puts the files in place below a root that stands
#     for a computer with systemd and for one without, says what it did, and takes them away
#     again with --uninstall;
#   - the amd64 package installs with apt-get, its unit passes systemd-analyze verify, and
#     tests/packaging/installed_package.py drives the installed halvornd and halvornctl (as the
#     unit runs it too: notified, watched, its configuration kept).
# Afterwards the package is purged again: where systemd runs, an installed service would hold
# port 4664 for every later test. A halvornd that was installed before is left installed.
# Uses ports 4664 and 30004: run it alone (CI stage; by hand under the daemon lock).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get() { "${sudo_cmd[@]}" flock /tmp/halvorn-apt.lock env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$root/scripts/package.sh" > "$work/packages"
amd64="$(grep '_amd64\.deb$' "$work/packages")" || fail "no amd64 package"
arm64="$(grep '_arm64\.deb$' "$work/packages")" || fail "no arm64 package"
version="$(dpkg-deb -f "$amd64" Version)"
[ "$(dpkg-deb -f "$arm64" Version)" = "$version" ] || fail "the two packages differ in version"
for arch in amd64 arm64; do
  deb="${!arch}"
  dpkg-deb -x "$deb" "$work/$arch"
  for path in usr/bin/halvornd usr/bin/halvornctl usr/share/halvornd/halvorn/client.py \
              lib/systemd/system/halvornd.service usr/share/doc/halvornd/README.md \
              usr/share/doc/halvornd/copyright usr/share/doc/halvornd/uPlot.LICENSE; do
    [ -e "$work/$arch/$path" ] || fail "$arch package lacks /$path"
  done
  binary="$work/$arch/usr/bin/halvornd"
  case "$arch:$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')" in
    amd64:"Advanced Micro Devices X86-64" | arm64:AArch64) ;;
    *) fail "$arch package: $(file -b "$binary")" ;;
  esac
  ! readelf -d "$binary" | grep -q '(RPATH)\|(RUNPATH)' || fail "$arch daemon keeps a library search path"
  readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort > "$work/$arch.needed"
  ok "$arch package: $(file -b "$binary" | cut -d, -f1-2), libraries: $(paste -sd' ' "$work/$arch.needed")"
done
cmp -s "$work/amd64.needed" "$work/arm64.needed" || fail "amd64 and arm64 daemons link different libraries"

# What dpkg-shlibdeps derives from the libraries' own dependency information must be in Depends.
depends="$(dpkg-deb -f "$amd64" Depends)"
mkdir -p "$work/shlibdeps/debian"
printf 'Source: halvornd\n\nPackage: halvornd\nArchitecture: any\n' > "$work/shlibdeps/debian/control"
derived="$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$work/amd64/usr/bin/halvornd" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
IFS=',' read -ra wanted <<< "$derived"
for item in "${wanted[@]}"; do
  item="${item# }"
  [[ ", $depends," == *", $item,"* ]] || fail "Depends lacks '$item' (it says: $depends)"
done
# The arm64 daemon may ask for no newer C library than Depends names.
libc_needed="$(objdump -T "$work/arm64/usr/bin/halvornd" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)"
libc_named="$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<< "$depends")"
dpkg --compare-versions "$libc_needed" le "$libc_named" || fail "arm64 daemon needs glibc $libc_needed, Depends names $libc_named"
ok "Depends covers $derived; arm64 needs glibc $libc_needed"

# The suite runs the static arm64 daemon; this one, of the package, is the same code linked
# against the shared libraries: it starts and answers.
sysroot="$root/build-aarch64/sysroot-xmlrpc"
[ "$(qemu-aarch64-static -L "$sysroot" "$work/arm64/usr/bin/halvornd" --version)" = "halvornd $version" ] \
  || fail "arm64 daemon under qemu-aarch64-static did not print its version"
qemu-aarch64-static -L "$sysroot" "$work/arm64/usr/bin/halvornd" --help > /dev/null || fail "arm64 --help"
# In a network namespace of its own: nothing else on this computer answers on its port there.
HALVORN_EMULATOR="qemu-aarch64-static -L $sysroot" PYTHONPATH="$root/tools" PYTHONDONTWRITEBYTECODE=1 \
  unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
  /usr/bin/python3 - "$work/arm64/usr/bin/halvornd" <<'EOF' || fail "arm64 daemon of the package did not answer"
import sys
from halvorn.daemon import Daemon
with Daemon(binary=sys.argv[1]) as daemon:
    daemon.wait_for_port(timeout=60)
    assert daemon.service().get_message() == "", daemon.tail()
EOF
ok "arm64 daemon runs under qemu-aarch64-static and answers: halvornd $version"

"$root/scripts/test-tarball.sh" "$work/packages" "$version"

installed_before=""
dpkg-query -W -f='${Status}' halvornd 2>/dev/null | grep -q 'install ok installed' && installed_before=yes
cleanup() {
  rm -rf "$work"
  if [ -z "$installed_before" ] && dpkg-query -W halvornd >/dev/null 2>&1; then
    apt_get purge -y -qq halvornd >/dev/null
    [ ! -e /usr/bin/halvornd ] && [ ! -e /usr/share/halvornd ] && [ ! -e /etc/systemd/system/multi-user.target.wants/halvornd.service ] \
      && [ ! -e /var/lib/halvornd ] && [ ! -e /var/lib/private/halvornd ] \
      || echo "FAILED: the purge left files behind" >&2
  fi
}
trap cleanup EXIT
apt_get install -y -qq "$amd64" >/dev/null
ok "apt-get install $amd64"

verify="$(systemd-analyze verify /lib/systemd/system/halvornd.service 2>&1)" || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
ok "systemd-analyze verify halvornd.service ($(systemd-analyze security --offline=true \
    /lib/systemd/system/halvornd.service 2>/dev/null | sed -n 's/.*Overall exposure level for .*: //p'))"

# Where systemd runs, the package has started the service; it gives the port to the test.
if [ -d /run/systemd/system ]; then
  systemctl is-active --quiet halvornd.service || fail "the service did not start: $(systemctl status halvornd.service 2>&1 | tail -5)"
  ok "halvornd.service runs"
  systemctl stop halvornd.service
fi

cd "$root/tests/packaging"
HALVORND_VERSION="$version" PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$root/tools:$root/tests/support" \
  /usr/bin/python3 -m unittest -v installed_package
