#!/usr/bin/env bash
# Builds the loopback request reader's libFuzzer target with clang and runs it
# for a bounded time: scripts/fuzz-loopback.sh [seconds, default 60].
# Apart from the CMake build, which stays on GCC.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="${TAVO_FUZZ_DIR:-build-fuzz}"
cxx="${TAVO_FUZZ_CXX:-clang++-16}"
mkdir -p "$out/corpus"

# Clang reads libstdc++ 12's <expected> as unavailable, so the target is built
# on libc++ (fmt header-only to match); the libFuzzer runtime of Debian's clang
# is itself built on libstdc++ and links it by its file name.
"$cxx" -std=c++2b -stdlib=libc++ -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -DFMT_HEADER_ONLY -Isrc \
  tests/fuzz/loopback_request_fuzz.cpp \
  src/support/loopback_exchange.cpp src/support/loopback_limits.cpp src/support/files.cpp src/support/result.cpp \
  -l:libstdc++.so.6 -o "$out/loopback_request_fuzz"

# New inputs go to the build folder's corpus; the seeds in the tree stay as they are.
"$out/loopback_request_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/" \
  "$out/corpus" tests/fuzz/loopback_corpus
