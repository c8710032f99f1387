#!/bin/sh
# The windowed program stops in order on SIGTERM and SIGINT: it exits with status 0 and removes
# its temporary folders. Usage: stop_signal_test.sh PATH_TO_VEXOPROXY
set -u
exe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
fail() { echo "FAIL: $*"; [ -f "$dir/log" ] && cat "$dir/log"; exit 1; }

for sig in TERM INT; do
  rm -rf "$dir/app"; mkdir -p "$dir/app/data"
  sp=$(free_port); ap=$(free_port)
  printf 'serviceport=%s\r\nadminport=%s\r\nbindto=127.0.0.1\r\n' "$sp" "$ap" > "$dir/app/data/settings.ini"
  QT_QPA_PLATFORM=offscreen "$exe" --appdir "$dir/app" > "$dir/log" 2>&1 &
  pid=$!
  up=0
  for _ in $(seq 1 100); do  # up to 20 s for start-up
    if curl -s -o /dev/null "http://127.0.0.1:$ap/"; then up=1; break; fi
    sleep 0.2
  done
  [ $up = 1 ] || { kill -KILL $pid; fail "SIG$sig: admin port $ap never answered"; }
  [ -d "$dir/app/tempup" ] && [ -d "$dir/app/tempdown" ] || fail "no temporary folders"
  # The headless program announces itself on stderr; the windowed one does not.
  grep -q "stops it" "$dir/log" && { kill -KILL $pid; fail "ran headless"; }
  kill -$sig $pid
  gone=0
  for _ in $(seq 1 150); do  # up to 30 s for the stop sequence
    if ! kill -0 $pid 2>/dev/null; then gone=1; break; fi
    sleep 0.2
  done
  [ $gone = 1 ] || { kill -KILL $pid; fail "SIG$sig: still running after 30 s"; }
  wait $pid
  rc=$?
  [ $rc = 0 ] || fail "SIG$sig: exit status $rc"
  [ ! -e "$dir/app/tempup" ] && [ ! -e "$dir/app/tempdown" ] || fail "SIG$sig: temporary folders left"
  echo "ok: SIG$sig ends the windowed program with status 0"
done
