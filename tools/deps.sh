#!/bin/sh
# Installs with apt-get what building and testing need, when it is missing.
need=""
command -v c++ >/dev/null 2>&1 || need="$need g++"
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v clang++ >/dev/null 2>&1 || need="$need clang"
# The 32-bit test build: the compiler's 32-bit libraries, sanitizers included.
ls /usr/lib/gcc/x86_64-linux-gnu/*/32/libasan.so >/dev/null 2>&1 || need="$need g++-multilib"
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need="$need libclang-rt-dev"
[ -e /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -e /usr/include/gmock/gmock.h ] || need="$need libgmock-dev"
[ -e /usr/src/googletest/CMakeLists.txt ] || need="$need googletest"
[ -e /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev"
command -v sx >/dev/null 2>&1 || need="$need lrzsz"
command -v socat >/dev/null 2>&1 || need="$need socat"
command -v tmux >/dev/null 2>&1 || need="$need tmux"
command -v ser2net >/dev/null 2>&1 || [ -x /usr/sbin/ser2net ] || need="$need ser2net"
command -v python3 >/dev/null 2>&1 || need="$need python3"
[ -x /usr/sbin/sredird ] || need="$need sredird"
/usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null || need="$need python3-serial"
[ -z "$need" ] && exit 0
echo "Installing:$need"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
