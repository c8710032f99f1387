#!/bin/sh
# Installs the dependencies, builds the sanitizer test build and runs every test.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh --test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXO_SANITIZE=ON
cmake --build build-test
# The end-to-end tests run the release executable.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF
cmake --build build
# A short fuzz run of the request parser with clang's libFuzzer; the clang build also checks the
# thread-safety annotations.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVEXO_FUZZ=ON -DVEXO_TESTS=OFF \
  -DVEXO_GUI=OFF
cmake --build build-fuzz --target request_parser_fuzz rule_files_fuzz
build-fuzz/src/httpserver/request_parser_fuzz -max_total_time=30 -max_len=9000 -print_final_stats=1
build-fuzz/src/store/rule_files_fuzz -max_total_time=20 -max_len=4096 -print_final_stats=1
ctest --test-dir build-test --output-on-failure -j2
