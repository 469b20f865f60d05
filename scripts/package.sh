#!/usr/bin/env bash
# Builds into build-package/, for amd64 and arm64:
#   halvornd_VERSION_ARCH.deb        the Debian package: the daemon linked against Debian 12's
#                                    libraries (with its web console), halvornctl, the systemd
#                                    unit (packaging/), the README, the copyright file and the
#                                    licence of the console's plotting library;
#   halvornd-VERSION-linux-ARCH.tar.gz  for any other Linux: the statically linked daemon, which
#                                    needs nothing but the kernel, halvornctl, the start script
#                                    halvornd-run for a system without systemd, the unit, the
#                                    README, the licences of everything linked in, and install.sh.
# Reuses build/ and build-aarch64/ where earlier runs made them and builds only the daemons in
# them; arm64 comes from the AArch64 cross build of scripts/test-aarch64.sh.
#   scripts/package.sh                 all four
#   scripts/package.sh --arch amd64    those of one architecture (--arch may be given twice)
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

# Builds both daemons (linked against the shared libraries and statically) for arch; prints
# the build folder.
build_daemon() {
  if [ "$1" = "$native" ]; then
    # No sanitizer in a package, whatever build/ was configured with before.
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORND_SANITIZE= -DHALVORND_STATIC=ON >/dev/null
    cmake --build "$root/build" -j "$(nproc)" --target halvornd halvornd-static >&2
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

# install_stripped BINARY TARGET: the daemon without its symbols and debug information.
install_stripped() {
  install -D -m 0755 "$1" "$2"
  "$strip_tool" --strip-unneeded "$2"
}

# halvornctl into FOLDER with the modules of the package halvorn it imports (the client, the
# recording, the sensor types' catalogue); it finds them beside itself.
install_halvornctl() {
  install -D -m 0755 "$root/tools/halvornctl" "$1/halvornctl"
  for module in __init__.py client.py recording.py sensor/__init__.py sensor/catalogue.py; do
    install -D -m 0644 "$root/tools/halvorn/$module" "$1/halvorn/$module"
  done
}

make_deb() {
  local stage="$out/halvornd_${version}_$arch"
  rm -rf "$stage"
  install -d -m 0755 "$stage/DEBIAN"
  install_stripped "$build/halvornd" "$stage/usr/bin/halvornd"
  # The cross build finds its private xmlrpc-c libraries through a search path into the build
  # tree; installed, the system's own are found.
  if readelf -d "$stage/usr/bin/halvornd" | grep -q '(RPATH)\|(RUNPATH)'; then
    chrpath -d "$stage/usr/bin/halvornd" >/dev/null
  fi
  # The link in /usr/bin leads to halvornctl beside its modules.
  install_halvornctl "$stage/usr/share/halvornd"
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
  local size
  size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
      "$root/packaging/control.in" > "$stage/DEBIAN/control"

  dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/halvornd_${version}_$arch.deb" >/dev/null
  echo "$out/halvornd_${version}_$arch.deb"
}

# The licences of what the static daemon holds, as the Debian packages it was built from state
# them, and the licence texts they refer to (a controller has no /usr/share/common-licenses).
install_licences() {
  local folder="$1"
  install -D -m 0644 "$root/packaging/licences.txt" "$folder/README"
  install -m 0644 "$root/packaging/copyright" "$folder/copyright"
  install -m 0644 "$root/third_party/node_modules/uplot/LICENSE" "$folder/uPlot.LICENSE"
  install -m 0644 /usr/share/doc/libc6/copyright "$folder/glibc.copyright"
  install -m 0644 /usr/share/doc/gcc-12-base/copyright "$folder/gcc-runtime.copyright"
  install -m 0644 /usr/share/doc/libxmlrpc-core-c3/copyright "$folder/xmlrpc-c.copyright"
  install -m 0644 /usr/share/doc/zlib1g/copyright "$folder/zlib.copyright"
  install -m 0644 /usr/share/common-licenses/LGPL-2.1 "$folder/LGPL-2.1"
  install -m 0644 /usr/share/common-licenses/GPL-3 "$folder/GPL-3"
  # Boost's licence text, out of the package's long copyright file.
  awk '/^ Boost Software License - Version 1.0/ { on = 1 } on && /^$/ { exit }
       on { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' \
      /usr/share/doc/libboost1.74-dev/copyright > "$folder/BSL-1.0"
  [ -s "$folder/BSL-1.0" ] || { echo "no Boost licence text found" >&2; exit 1; }
  chmod 0644 "$folder/BSL-1.0"
}

make_tarball() {
  local name="halvornd-$version-linux-$arch"
  local stage="$out/$name"
  rm -rf "$stage"
  install_stripped "$build/static/halvornd" "$stage/bin/halvornd"
  install -m 0755 "$root/packaging/halvornd-run" "$stage/bin/halvornd-run"
  install_halvornctl "$stage/share/halvornd"
  ln -s ../share/halvornd/halvornctl "$stage/bin/halvornctl"
  install -D -m 0644 "$root/packaging/halvornd.service" "$stage/systemd/halvornd.service"
  install -m 0755 "$root/packaging/install.sh" "$stage/install.sh"
  install -m 0644 "$root/README.md" "$stage/README.md"
  install_licences "$stage/licences"
  tar -C "$out" --owner=0 --group=0 --numeric-owner --sort=name -czf "$out/$name.tar.gz" "$name"
  echo "$out/$name.tar.gz"
}

mkdir -p "$out"
for arch in "${arches[@]}"; do
  build="$(build_daemon "$arch")"
  version="$(cache_value "$build" CMAKE_PROJECT_VERSION)"
  strip_tool=strip
  [ "$arch" = "$native" ] || strip_tool="$(cache_value "$build" CMAKE_STRIP)"
  make_deb
  make_tarball
done
