#!/bin/sh
# Installs playwright-core from the lock file when missing, then runs the browser test.
# Arguments are passed to admin_flow.mjs (--exe, --out).
set -e
cd "$(dirname "$0")"
command -v node >/dev/null 2>&1 || { echo "skipped: node is not installed"; exit 77; }
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --silent
fi
exec node admin_flow.mjs "$@"
