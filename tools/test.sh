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
ctest --test-dir build-test --output-on-failure -j2
