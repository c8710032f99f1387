#!/bin/sh
# Installs what vexo needs to build, test and benchmark, from Debian's packages.
set -e
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
PKGS="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libpcre2-dev libgtest-dev libgmock-dev \
libbenchmark-dev qt6-base-dev xvfb xauth nginx-light wrk haproxy curl python3 ca-certificates"
if [ "${1:-}" = "--test" ]; then
  PKGS="$PKGS chromium"
  # The browser test needs Node.js with npm; a machine that already has them (possibly not from
  # Debian's packages, whose npm conflicts with other nodejs builds) keeps its own.
  command -v npm >/dev/null 2>&1 || PKGS="$PKGS nodejs npm"
fi
missing=
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
