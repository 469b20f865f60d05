#!/usr/bin/env bash
# Cross-builds the daemon and its tests for AArch64 into build-aarch64/ and runs the suite
# through CTest under qemu-aarch64-static (user-mode emulation; no binfmt registration needed).
#   scripts/test-aarch64.sh              setup, build, all tests
#   scripts/test-aarch64.sh -- -R core   extra arguments after -- go to ctest
#   scripts/test-aarch64.sh --daemon-only  setup and build of the two daemons alone (halvornd,
#                                          and static/halvornd), no tests (packaging)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-aarch64"
ctest_args=()
targets=(--target all)
while (($#)); do
  case "$1" in
    --daemon-only) targets=(--target halvornd halvornd-static); shift ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup.sh" aarch64

# xmlrpc-c: Debian's amd64 and arm64 packages of it exclude each other, so the arm64 ones are
# unpacked into the build tree instead of installed, and the build is pointed at their config
# script with the paths moved there. Their headers count as system headers there too, as in
# /usr/include, so -Werror does not apply to them. The run-time search path goes into the
# binaries as DT_RPATH (not RUNPATH), which also covers the libraries that those libraries load.
xmlrpc_root="$build/sysroot-xmlrpc"
xmlrpc_packages=(libxmlrpc-c++8-dev libxmlrpc-c++8v5 libxmlrpc-core-c3-dev libxmlrpc-core-c3)
xmlrpc_version="$(dpkg-query -W -f='${Version}' libxmlrpc-core-c3 2>/dev/null || true)"
stamp="$xmlrpc_root/.unpacked-$xmlrpc_version"
if [ ! -e "$stamp" ]; then
  rm -rf "$xmlrpc_root"
  mkdir -p "$xmlrpc_root/debs"
  download() {
    (cd "$xmlrpc_root/debs" && apt-get download -qq "${xmlrpc_packages[@]/%/:arm64}" 2>/dev/null)
  }
  if ! download; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    download
  fi
  for deb in "$xmlrpc_root"/debs/*.deb; do
    dpkg-deb -x "$deb" "$xmlrpc_root"
  done
  touch "$stamp"
fi
xmlrpc_config="$xmlrpc_root/xmlrpc-c-config"
sed -e "s|^PREFIX=.*|PREFIX=\"$xmlrpc_root/usr\"|" \
    -e "s|^HEADERINST_DIR=.*|HEADERINST_DIR=\"$xmlrpc_root/usr/include\"|" \
    -e "s|^LIBINST_DIR=.*|LIBINST_DIR=\"$xmlrpc_root/usr/lib/aarch64-linux-gnu\"|" \
    -e 's|^NEED_WL_RPATH=.*|NEED_WL_RPATH="yes"|' \
    -e 's|^the_wl_rpath="-Wl,-rpath,$LIBINST_DIR |&-Wl,--disable-new-dtags |' \
    -e 's|^cflags="-I$HEADERINST_DIR |cflags="-isystem$HEADERINST_DIR |' \
    "$xmlrpc_root/usr/bin/xmlrpc-c-config" > "$xmlrpc_config"
chmod +x "$xmlrpc_config"
libs="$("$xmlrpc_config" c++2 server-util --libs)"
case "$("$xmlrpc_config" c++2 server-util --cflags)" in
  *"-isystem$xmlrpc_root/usr/include"*) ;;
  *) echo "adjusting xmlrpc-c-config failed: no -isystem in its --cflags" >&2; exit 1 ;;
esac
case "$libs" in
  *"-L$xmlrpc_root/usr/lib/aarch64-linux-gnu "*"-Wl,-rpath,$xmlrpc_root/usr/lib/aarch64-linux-gnu -Wl,--disable-new-dtags"*) ;;
  *) echo "adjusting xmlrpc-c-config failed; it says: $libs" >&2; exit 1 ;;
esac

start=$SECONDS
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
      -DXMLRPC_C_CONFIG="$xmlrpc_config" >/dev/null
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
echo "AArch64 build: $((SECONDS - start)) s"
[ "${targets[1]}" = all ] || exit 0

# The process tests use the fixed ports 4664 and 30004. In a network namespace of its own (with
# just a loopback) the run cannot collide with another suite running on this computer at the
# same time; where namespaces cannot be made, it runs on the shared loopback.
run_ctest=(ctest --output-on-failure -j "$(nproc)" "${ctest_args[@]}")
if unshare --net sh -c 'ip link set lo up' 2>/dev/null; then
  echo "Running the tests in a private network namespace"
  run_ctest=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run_ctest[@]}")
fi
start=$SECONDS
cd "$build"
status=0
"${run_ctest[@]}" || status=$?
# CTest lists skipped tests without their reason; GoogleTest put it in the log.
if grep -q ": Skipped$" Testing/Temporary/LastTest.log 2>/dev/null; then
  echo "Reasons for the skipped tests:"
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       skipped { print "  " test ": " $0; skipped = 0 }
       /: Skipped$/ { skipped = 1 }' Testing/Temporary/LastTest.log
fi
echo "AArch64 tests under qemu-aarch64-static: $((SECONDS - start)) s"
exit "$status"
