#!/usr/bin/env bash
# Builds the libFuzzer targets of the loopback servers with clang and runs
# each for a bounded time: scripts/fuzz-loopback.sh [build|run] [seconds, default 60]
# (build: only build them; run: only run them, as last built).
# The targets: the request reader, and the knowledge MCP server's JSON-RPC answer.
# Apart from the CMake build, which stays on GCC.
set -euo pipefail
cd "$(dirname "$0")/.."
step=all
if [ "${1:-}" = build ] || [ "${1:-}" = run ]; then step="$1"; shift; fi
seconds="${1:-60}"
out="${TAVO_FUZZ_DIR:-build-fuzz}"
cxx="${TAVO_FUZZ_CXX:-clang++-16}"
# A fixed seed makes a run repeatable (CI); without one each run explores anew.
seed_flag=()
if [ -n "${TAVO_FUZZ_SEED:-}" ]; then seed_flag=(-seed="$TAVO_FUZZ_SEED"); fi

# Clang reads libstdc++ 12's <expected> as unavailable, so the targets are
# built on libc++ (fmt header-only to match); the libFuzzer runtime of
# Debian's clang is itself built on libstdc++ and links it by its file name.
build_target() {
  local name="$1"
  shift
  "$cxx" -std=c++2b -stdlib=libc++ -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -DFMT_HEADER_ONLY -Isrc "tests/fuzz/$name.cpp" "$@" -l:libstdc++.so.6 -o "$out/$name"
}

# New inputs go to the build folder's corpus; the seeds in the tree stay as they are.
run_target() {
  local name="$1" seeds="$2"
  mkdir -p "$out/$name-corpus"
  "$out/$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 "${seed_flag[@]}" \
    -artifact_prefix="$out/$name-" "$out/$name-corpus" "$seeds"
}

# Runs each "name:command" at once in the background and waits for all:
# a fuzzer, and clang on one target, use one core each. A failed one's whole
# output is shown, the others' last lines.
in_parallel() {
  local pids=() names=() status=0 i
  for job in "$@"; do
    names+=("${job%%:*}")
    eval "${job#*:}" > "$out/${job%%:*}.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      tail -n 12 "$out/${names[$i]}.log"
    else
      status=1
      cat "$out/${names[$i]}.log"
    fi
  done
  return "$status"
}

mkdir -p "$out"
if [ "$step" != run ]; then
  in_parallel \
    "build-loopback:build_target loopback_request_fuzz src/support/loopback_exchange.cpp \
       src/support/loopback_limits.cpp src/support/files.cpp src/support/result.cpp src/support/utf8_text.cpp" \
    "build-rpc:build_target knowledge_rpc_fuzz src/knowledge_bridge/knowledge_rpc.cpp \
       src/knowledge_bridge/knowledge_tools.cpp src/support/json.cpp src/support/json_writer.cpp \
       src/support/files.cpp src/support/result.cpp src/support/utf8_text.cpp"
fi
if [ "$step" != build ]; then
  in_parallel \
    "run-loopback:run_target loopback_request_fuzz tests/fuzz/loopback_corpus" \
    "run-rpc:run_target knowledge_rpc_fuzz tests/fuzz/knowledge_rpc_corpus"
fi
