#!/bin/sh
# Installs playwright-core from the lock file when missing, then runs one of the tests here:
#   run.sh browser --exe EXE --out DIR    the headless Chromium test (admin_flow.mjs)
#   run.sh e2e --exe EXE                  the admin flows over loopback (admin_e2e.test.mjs)
# Exit code 77 means skipped (no executable, node or browser).
set -e
cd "$(dirname "$0")"
command -v node >/dev/null 2>&1 || { echo "skipped: node is not installed"; exit 77; }
which="$1"
shift
case "$which" in
  browser)
    if [ ! -d node_modules/playwright-core ]; then
      npm ci --no-audit --no-fund --silent
    fi
    exec node admin_flow.mjs "$@" ;;
  e2e)
    [ "$1" = "--exe" ] && VEXO_EXE="$2" && export VEXO_EXE
    [ -x "${VEXO_EXE:-}" ] || { echo "skipped: no executable at ${VEXO_EXE:-}"; exit 77; }
    exec node --test --test-concurrency=1 admin_e2e.test.mjs ;;
  *)
    echo "usage: run.sh browser|e2e --exe EXE [--out DIR]" >&2
    exit 2 ;;
esac
