#!/usr/bin/env bash
# Builds the Debian packages halvornd_VERSION_amd64.deb and halvornd_VERSION_arm64.deb into
# build-package/: the daemon (with its web console), halvornctl, the systemd unit (packaging/),
# the README, the copyright file and the licence of the console's plotting library. Reuses build/ and build-aarch64/ where earlier runs made them and builds only
# the daemon in them; arm64 comes from the AArch64 cross build of scripts/test-aarch64.sh.
#   scripts/package.sh                 both packages
#   scripts/package.sh --arch amd64    one of them (--arch may be given twice)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-package"
arches=()
while (($#)); do
  case "$1" in
    --arch) arches+=("$2"); shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
((${#arches[@]})) || arches=(amd64 arm64)
native="$(dpkg --print-architecture)"
umask 022

"$root/scripts/setup.sh" package >&2

# Builds the daemon for arch; prints the build folder.
build_daemon() {
  if [ "$1" = "$native" ]; then
    # No sanitizer in a package, whatever build/ was configured with before.
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORND_SANITIZE= >/dev/null
    cmake --build "$root/build" -j "$(nproc)" --target halvornd >&2
    echo "$root/build"
  elif [ "$1" = arm64 ]; then
    "$root/scripts/test-aarch64.sh" --daemon-only >&2
    echo "$root/build-aarch64"
  else
    echo "no build for $1 on this $native computer" >&2
    exit 2
  fi
}

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

for arch in "${arches[@]}"; do
  build="$(build_daemon "$arch")"
  version="$(cache_value "$build" CMAKE_PROJECT_VERSION)"
  strip_tool=strip
  [ "$arch" = "$native" ] || strip_tool="$(cache_value "$build" CMAKE_STRIP)"

  stage="$out/halvornd_${version}_$arch"
  rm -rf "$stage"
  install -d -m 0755 "$stage/DEBIAN"
  install -D -m 0755 "$build/halvornd" "$stage/usr/bin/halvornd"
  "$strip_tool" --strip-unneeded "$stage/usr/bin/halvornd"
  # The cross build finds its private xmlrpc-c libraries through a search path into the build
  # tree; installed, the system's own are found.
  if readelf -d "$stage/usr/bin/halvornd" | grep -q '(RPATH)\|(RUNPATH)'; then
    chrpath -d "$stage/usr/bin/halvornd" >/dev/null
  fi
  # halvornctl imports the package halvorn from the folder it lives in; the link in /usr/bin
  # leads there. Only the modules it uses go along: the client, the recording and the sensor
  # types' catalogue.
  install -D -m 0755 "$root/tools/halvornctl" "$stage/usr/share/halvornd/halvornctl"
  for module in __init__.py client.py recording.py sensor/__init__.py sensor/catalogue.py; do
    install -D -m 0644 "$root/tools/halvorn/$module" "$stage/usr/share/halvornd/halvorn/$module"
  done
  ln -s ../share/halvornd/halvornctl "$stage/usr/bin/halvornctl"
  install -D -m 0644 "$root/packaging/halvornd.service" "$stage/lib/systemd/system/halvornd.service"
  install -D -m 0644 "$root/README.md" "$stage/usr/share/doc/halvornd/README.md"
  install -D -m 0644 "$root/packaging/copyright" "$stage/usr/share/doc/halvornd/copyright"
  # The console's plotting library is in the daemon: its licence goes along.
  install -D -m 0644 "$root/third_party/node_modules/uplot/LICENSE" "$stage/usr/share/doc/halvornd/uPlot.LICENSE"

  for script in postinst prerm postrm; do
    install -m 0755 "$root/packaging/$script" "$stage/DEBIAN/$script"
  done
  (cd "$stage" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
  chmod 0644 "$stage/DEBIAN/md5sums"
  size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
      "$root/packaging/control.in" > "$stage/DEBIAN/control"

  dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/halvornd_${version}_$arch.deb" >/dev/null
  echo "$out/halvornd_${version}_$arch.deb"
done
