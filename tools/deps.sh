#!/bin/sh
# Installs with apt-get what a make target needs, when it is missing.
# Usage: sh tools/deps.sh [GROUP...]   (default: build)
#   build    a C++ compiler, CMake and make: all that `make` needs
#   test     the build's, the compiler's 32-bit libraries (sanitizers
#            included), GoogleTest and the peers the tests run against
#   demo     the build's (`tools/demo.sh --rfc2217`, run by the tests,
#            needs test's ser2net and python3 as well)
#   package  the build's and what cpack's Debian generator calls
#   clang    clang, for the fuzz targets that make test runs and the CI's second build
need=""
want() { case " $need " in *" $1 "*) ;; *) need="$need $1" ;; esac; }
have_command() { command -v "$1" >/dev/null 2>&1; }

group_build() {
    have_command c++ || want g++
    have_command cmake || want cmake
    have_command make || want make
}

group_test() {
    group_build
    ls /usr/lib/gcc/x86_64-linux-gnu/*/32/libasan.so >/dev/null 2>&1 || want g++-multilib
    [ -e /usr/include/gtest/gtest.h ] || want libgtest-dev
    [ -e /usr/include/gmock/gmock.h ] || want libgmock-dev
    [ -e /usr/src/googletest/CMakeLists.txt ] || want googletest
    have_command sx || want lrzsz
    have_command socat || want socat
    have_command tmux || want tmux
    have_command ser2net || [ -x /usr/sbin/ser2net ] || want ser2net
    have_command python3 || want python3
    # Two more RFC 2217 servers for the network tests.
    [ -x /usr/sbin/sredird ] || want sredird
    /usr/bin/python3 -c 'import serial.rfc2217' 2>/dev/null || want python3-serial
}

group_demo() {
    group_build
}

group_package() {
    group_build
    # CPACK_DEBIAN_PACKAGE_SHLIBDEPS: dpkg-shlibdeps, and file to find the programs.
    have_command dpkg-shlibdeps || want dpkg-dev
    have_command file || want file
}

group_clang() {
    have_command clang++ || want clang
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || want libclang-rt-dev
}

[ $# -gt 0 ] || set -- build
for group in "$@"; do
    case "$group" in
    build | test | demo | package | clang) "group_$group" ;;
    *) echo "usage: $0 [build|test|demo|package|clang]..." >&2; exit 2 ;;
    esac
done
[ -z "$need" ] && exit 0
echo "Installing:$need"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
