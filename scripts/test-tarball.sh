#!/usr/bin/env bash
# Tests the tarballs that scripts/package.sh made (scripts/test-package.sh calls it):
#   scripts/test-tarball.sh LIST VERSION   LIST: a file naming the packages made, one a line
# For each architecture: the tarball holds what it should; its daemon is static (file and
# readelf: no interpreter, no library), for its architecture, prints its version (arm64 under
# qemu-aarch64-static), and is the very build that the suite ran in an empty root
# (tests/packaging/), stripped: the same build ID. Then install.sh, under dash and BusyBox sh,
# puts the files below a root that stands for a computer with systemd and for one without,
# says what it did, and takes all of it away again with --uninstall.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
list="$1"
version="$2"
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
declare -A proven=([amd64]="$root/build/static/halvornd" [arm64]="$root/build-aarch64/static/halvornd")
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64]=AArch64)
declare -A run=([amd64]="" [arm64]=qemu-aarch64-static)

for arch in amd64 arm64; do
  name="halvornd-$version-linux-$arch"
  tarball="$(grep "/$name\.tar\.gz$" "$list")" || fail "no tarball $name.tar.gz"
  mkdir "$work/$arch"
  tar -xzf "$tarball" -C "$work/$arch"
  folder="$work/$arch/$name"
  for path in install.sh README.md bin/halvornd bin/halvornd-run bin/halvornctl share/halvornd/halvornctl \
              share/halvornd/halvorn/client.py systemd/halvornd.service licences/README licences/copyright \
              licences/uPlot.LICENSE licences/glibc.copyright licences/LGPL-2.1 licences/gcc-runtime.copyright \
              licences/GPL-3 licences/xmlrpc-c.copyright licences/zlib.copyright licences/BSL-1.0; do
    [ -e "$folder/$path" ] || fail "$name lacks $path"
  done
  [ -z "$(find "$work/$arch" ! -user root -print -quit)" ] || fail "$name holds files not owned by root"

  binary="$folder/bin/halvornd"
  described="$(file -b "$binary")"
  [[ "$described" == *"statically linked"* && "$described" != *interpreter* ]] || fail "$name: $described"
  ! readelf -lW "$binary" | grep -q INTERP || fail "$name: the daemon names an interpreter"
  ! readelf -dW "$binary" | grep -q '(NEEDED)' || fail "$name: the daemon names a library"
  [ "$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')" = "${machine[$arch]}" ] || fail "$name: $described"
  [ "$(build_id "$binary")" = "$(build_id "${proven[$arch]}")" ] \
    || fail "$name: the daemon is not the one the suite ran (${proven[$arch]})"
  [ "$(${run[$arch]} "$binary" --version)" = "halvornd $version" ] || fail "$name: no version printed"
  ok "$name.tar.gz: $(du -k "$tarball" | cut -f1) KiB; daemon $(stat -c %s "$binary") bytes, $(cut -d, -f1-2 <<< "$described"), static"
done

# install.sh, as on a small controller: dash and BusyBox sh, with systemd and without.
tarball_folder="$work/amd64/halvornd-$version-linux-amd64"
installed=(bin/halvornd bin/halvornd-run bin/halvornctl share/halvornd/halvornctl share/halvornd/halvorn/client.py
           share/halvornd/halvorn/sensor/catalogue.py share/doc/halvornd/README.md share/doc/halvornd/LGPL-2.1)
for shell in sh "busybox sh"; do
  for kind in systemd plain; do
    target="$work/target"
    rm -rf "$target"
    mkdir -p "$target"
    [ "$kind" = plain ] || mkdir -p "$target/etc/systemd/system"
    said="$($shell "$tarball_folder/install.sh" --root "$target" --prefix /opt/halvornd)" || fail "install.sh ($shell, $kind): $said"
    for path in "${installed[@]}"; do
      [ -e "$target/opt/halvornd/$path" ] || fail "install.sh ($shell, $kind) did not install /opt/halvornd/$path"
      [[ "$said" == *"/opt/halvornd/$path"* ]] || fail "install.sh ($shell, $kind) did not say it installed $path: $said"
    done
    cmp -s "$tarball_folder/bin/halvornd" "$target/opt/halvornd/bin/halvornd" || fail "install.sh: the daemon differs"
    # halvornctl finds its modules through the link.
    /usr/bin/python3 "$target/opt/halvornd/bin/halvornctl" --help > /dev/null || fail "installed halvornctl --help"
    unit="$target/etc/systemd/system/halvornd.service"
    if [ "$kind" = systemd ]; then
      # The package's unit (verified with the package) with its two paths moved, and nothing else.
      changes="$(diff "$root/packaging/halvornd.service" "$unit" | grep '^[<>]' || true)"
      [ "$changes" = "< Documentation=file:/usr/share/doc/halvornd/README.md
> Documentation=file:/opt/halvornd/share/doc/halvornd/README.md
< ExecStart=/usr/bin/halvornd --quiet --state-dir /var/lib/halvornd
> ExecStart=/opt/halvornd/bin/halvornd --quiet --state-dir /var/lib/halvornd" ] || fail "install.sh changed the unit so: $changes"
      [ -L "$target/etc/systemd/system/multi-user.target.wants/halvornd.service" ] || fail "install.sh: unit not enabled"
    else
      [ ! -e "$unit" ] || fail "install.sh put a unit onto a computer without systemd"
      [[ "$said" == *"no systemd: start the daemon with /opt/halvornd/bin/halvornd-run"* ]] || fail "install.sh: $said"
    fi
    $shell "$tarball_folder/install.sh" --root "$target" --prefix /opt/halvornd --uninstall > /dev/null || fail "--uninstall"
    left="$(cd "$target" && find . ! -type d | sort)"
    [ -z "$left" ] || fail "install.sh --uninstall ($shell, $kind) left: $left"
  done
  ok "install.sh under $shell: with systemd and without, installed and uninstalled"
done
