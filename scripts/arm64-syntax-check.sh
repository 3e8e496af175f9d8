#!/bin/bash
# Compiles the plug-in's Windows sources for Windows on ARM64 with clang, syntax only, against
# the mingw-w64 headers: a construct that builds only on x86 (an intrinsic, inline assembly, a
# type of one architecture) cannot slip into the ARM64X deliverable unnoticed.
# Usage: arm64-syntax-check.sh <clang++> <CLAP include folder> <src folder> <source>...
set -euo pipefail
clang=$1
clap_include=$2
src=$3
shift 3

# The C++ library headers of Debian's mingw-w64 compiler (POSIX thread model).
cxx=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ | sort -V | tail -n 1)
flags=(--target=aarch64-w64-windows-gnu -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wshadow
       -nostdinc++ -isystem "$cxx" -isystem "$cxx/x86_64-w64-mingw32" -isystem "$cxx/backward"
       -isystem /usr/x86_64-w64-mingw32/include -I "$src" -I "$clap_include"
       -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN -DVELMORA_ARM64X=1
       # The build defines the descriptor's version from the project's; any text does here.
       '-DVELMORA_PRODUCT_VERSION="0.0.0.0"')

printf '%s\n' "$@" | xargs -P "$(nproc)" -I{} "$clang" "${flags[@]}" {}
echo "ARM64 syntax check: $# files compiled for aarch64-w64-windows-gnu"
