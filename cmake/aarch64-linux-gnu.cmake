# Cross build for the controller's computer (AArch64 Linux) with Debian's cross compilers and
# the arm64 libraries installed through multiarch (scripts/packages/aarch64.txt).
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Test programs run under qemu-aarch64-static (user-mode emulation), with no -L: the dynamic
# ones ask for the multiarch loader /lib/ld-linux-aarch64.so.1 (from libc6:arm64), which finds
# the arm64 libraries in /usr/lib/aarch64-linux-gnu on its own. The emulator is itself static,
# so it also runs a static daemon inside an empty root (tests/packaging/).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers in /usr/include, arm64 libraries in the multiarch folders below /usr and /.
# Programs (the compilers, python3, the xmlrpc-c config script) are found on the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
